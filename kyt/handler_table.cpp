// The handlers of this build: each entry points at the function that carries
// out its command. Entries left out stay null and answer "not available in
// this build".
#include "kyt/adapter_cmd.h"
#include "kyt/handlers.h"

namespace kyt::cli {

namespace {

constexpr CommandHandlers kHandlers = [] {
  CommandHandlers h{};
  h.adapter = &cmd_adapter;
  return h;
}();

}  // namespace

const CommandHandlers& default_handlers() { return kHandlers; }

}  // namespace kyt::cli
