// kyt whoami: this session's own perch id, shown as the endpoint listing
// (run_endpoint_listing in cmd_endpoint_list.cpp).
#include "kyt/command_table.h"

namespace kyt::cli {

extern constexpr CommandDef kWhoamiCommand{
    .name = "whoami",
    .about = "Print this session's own perch id",
    .long_about = "Print this session's own perch id.\n\n"
                  "Resolved from $ULK_SESSION_ID / $KYT_AGENT_ID.",
    .run = run_endpoint_listing,
};

}  // namespace kyt::cli
