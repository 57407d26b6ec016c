// kyt notif dismiss <notif-id>: acknowledge a notification; the dismissal
// latches and replicates subnet-wide.
#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-store/notif_store.h"
#include "kyt/command_table.h"

namespace kyt::cli {

std::expected<NotifAction::Dismiss, CliError> NotifAction::Dismiss::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Dismiss{r.text("notif_id")});
}

int cmd_notif_dismiss(const NotifAction::Dismiss& a) {
  auto store = store::NotifStore::open();
  if (!store) return print_failure("NOTIF_STORE_FAIL: " + store.error().message());
  auto changed = store->dismiss(a.notif_id);
  if (!changed) return print_failure(fmt::format("DISMISS_FAIL:{}: {}", a.notif_id, changed.error().message()));
  // The result has two layers: an error means the store failed, while false means it worked but
  // changed nothing. Dismissing the same id a second time therefore ends here with a failure line,
  // not with DISMISSED.
  if (!*changed) return print_failure(fmt::format("UNKNOWN_OR_DISMISSED:{}", a.notif_id));
  print_out(fmt::format("DISMISSED:{}\n", a.notif_id));
  return 0;
}

}  // namespace kyt::cli
