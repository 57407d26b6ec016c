// The handlers of this build: each entry points at the function that carries
// out its command. Entries left out stay null and answer "not available in
// this build".
#include "kyt/adapter_cmd.h"
#include "kyt/cmd_api.h"
#include "kyt/cmd_endpoint_list.h"
#include "kyt/cmd_endpoint_run.h"
#include "kyt/daemon_handlers.h"
#include "kyt/handlers.h"
#include "kyt/messaging_handlers.h"

namespace kyt::cli {

namespace {

constexpr CommandHandlers kHandlers = [] {
  CommandHandlers h{};
  h.send = &cmd_send;
  h.ready = &cmd_ready;
  h.ring = &cmd_ring;
  h.how_to = &cmd_how_to;
  h.spool_audit = &cmd_spool_audit;
  h.subnet_notify = &cmd_subnet_notify;
  h.notif_list = &cmd_notif_list;
  h.notif_dismiss = &cmd_notif_dismiss;
  h.adapter = &cmd_adapter;
  h.endpoint_list = &cmd_endpoint_list;
  h.endpoint_run = &cmd_endpoint_run_action;
  h.daemon_status = &cmd_daemon_status;
  h.daemon_run = &cmd_daemon_run;
  h.daemon_start = &cmd_daemon_start;
  h.daemon_stop = &cmd_daemon_stop;
  h.daemon_brain = &cmd_daemon_brain;
  h.api = &dispatch_api_command;
  return h;
}();

}  // namespace

const CommandHandlers& default_handlers() { return kHandlers; }

}  // namespace kyt::cli
