/*
 * Turns the reason stored in a ShellLinkError into text. std::visit picks the Text overload for
 * the alternative held, so an alternative added to Reason without an overload here stops the
 * build. A default-constructed error holds the first alternative and so reads "no such instance
 * for that owner". The stream operator goes through message(), which keeps both outputs the same.
 */
#include "kyt-shell/shell_link_error.h"

#include <fmt/format.h>

#include <ostream>

namespace kyt::shell {

std::string ShellLinkError::message() const {
  struct Text {
    std::string operator()(const NoSuchInstance&) const { return "no such instance for that owner"; }
    std::string operator()(const AdapterInactive& e) const {
      return fmt::format("adapter {} is not registered/active", e.adapter);
    }
    std::string operator()(const HttpNotImplemented&) const { return "command_receipt=http is not implemented yet"; }
    std::string operator()(const NoLinkToken&) const { return "no link token parked (never launched)"; }
    std::string operator()(const Vocabulary& e) const { return e.text; }
    std::string operator()(const Failed& e) const { return e.text; }
    std::string operator()(const AlreadyOnline&) const { return "already online \u2014 relink is the online switch"; }
    // Names only the capability; `remembered` does not change the text, so a caller that cares
    // must read the field.
    std::string operator()(const NeedsApproval& e) const {
      return fmt::format("op '{}' needs approval (ungranted)", e.request.capability);
    }
  };
  return std::visit(Text{}, reason);
}

std::ostream& operator<<(std::ostream& os, const ShellLinkError& e) { return os << e.message(); }

}  // namespace kyt::shell
