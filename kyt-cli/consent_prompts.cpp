/*
 * Asks for approval of an act or a spawn and turns the outcome into an exit code, 0 for approved
 * and 1 for anything else. Both prompts first test whether a person can answer. If not, they print
 * how approval can be given and return 1 without reading input; otherwise they print the question
 * and share one routine that reads the answer and stores a lasting grant. Every message goes to
 * standard error.
 */
#include "kyt-cli/consent_prompts.h"

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/elevated_relaunch.h"
#include "kyt-cli/message_io.h"
#include "kyt-identity/node_key_file.h"

namespace kyt::cli {

namespace {

// A person can answer: a terminal on standard input, and not an agent's.
bool person_at_console() { return stdin_is_console() && !caller_is_agent_session(); }

// Must be given the same allow_always as the answer parser, so that the choices shown match those
// accepted.
std::string options(bool allow_always) { return allow_always ? "[o]nce / [a]lways / [d]eny" : "[o]nce / [d]eny"; }

// Reads the answer and, for always, saves the grant; 0 approved, 1 not. The
// denial line is the caller's.
int answer_prompt(const shell::ConsentRequest& request, bool allow_always, std::string_view shown_qualifier,
                  const std::string& denied) {
  // When no line can be read, the parser gets an empty answer.
  const std::string line = read_stdin_line().value_or("");
  const shell::ConsentAnswer answer = shell::parse_consent_answer(line, allow_always);
  // Returns before the store is touched, so a one-time approval leaves nothing behind.
  if (answer == shell::ConsentAnswer::Once) return 0;
  if (answer == shell::ConsentAnswer::Deny) {
    print_err(denied);
    return 1;
  }
  auto saved = store::GrantStore::update([&](store::GrantStore& g) {
    shell::remember_always_grant(g, request, answer);
    return true;
  });
  // A grant that cannot be saved refuses the act too, even though the person approved it.
  if (!saved) {
    print_err(fmt::format("GRANT_FAIL: {}\n", saved.error().message()));
    return 1;
  }
  print_err(fmt::format("GRANT_ADD:{}:{}:{}\n", request.capability, request.agent, shown_qualifier));
  return 0;
}

}  // namespace

int prompt_consent(const shell::ConsentRequest& request, bool allow_always, std::string_view act) {
  // The dash is for display only. The suggested command below tests request.qualifier itself, so a
  // request without one gets no --qualifier option.
  const std::string qualifier = request.qualifier.value_or("\u2014");
  if (!person_at_console()) {
    // Without a lasting choice there is no notif and no grant command to offer, only the advice to
    // use a terminal.
    if (!allow_always) {
      print_err(fmt::format("SHELL_APPROVAL_REQUIRED:{}: {} \u2014 per-act approval is interactive by definition "
                            "(never persisted); re-run from a terminal\n",
                            request.capability, act));
      return 1;
    }
    shell::notify_consent_needed(request);
    const std::string option = request.qualifier ? fmt::format(" --qualifier {}", *request.qualifier) : "";
    print_err(fmt::format("CONSENT_PENDING:{}: {} \u2014 answer the consent notif, or allow always: `kyt grant add {} "
                          "{}{}`\n",
                          request.capability, act, request.capability, request.agent, option));
    return 1;
  }
  print_err(fmt::format("SHELL_ACT_APPROVAL:{}: {} (class {}) \u2014 approve? {}\n", request.capability, act,
                        qualifier, options(allow_always)));
  return answer_prompt(request, allow_always, qualifier,
                       fmt::format("SHELL_ACT_DENIED:{}: {}\n", request.capability, act));
}

int prompt_spawn_consent(const shell::ConsentRequest& request, bool allow_always, std::string_view reason) {
  // Spawn messages lead with the qualifier, where act messages lead with the capability.
  const std::string target = request.qualifier.value_or("?");
  if (!person_at_console()) {
    if (!allow_always) {
      print_err(fmt::format("SHELL_APPROVAL_REQUIRED:{}: {} \u2014 per-spawn approval is interactive by definition "
                            "(never persisted); re-run from a terminal\n",
                            target, reason));
      return 1;
    }
    shell::notify_consent_needed(request);
    print_err(fmt::format("CONSENT_PENDING:{}: spawn needs approval ({}) \u2014 answer the consent notif, or allow "
                          "always: `kyt grant add {} {} --qualifier {}`\n",
                          target, reason, request.capability, request.agent, target));
    return 1;
  }
  print_err(fmt::format("SHELL_SPAWN_APPROVAL:{}: {} \u2014 approve? {}\n", target, reason, options(allow_always)));
  return answer_prompt(request, allow_always, target, fmt::format("SHELL_SPAWN_DENIED:{}: {}\n", target, reason));
}

// Callers see a failed lookup only as an empty string, without its cause.
std::string own_node_hex_or_empty() { return store::local_node_id_hex().value_or(""); }

}  // namespace kyt::cli
