#pragma once
// The failure of this module: why a shell action, launch, teardown, wake or
// tunnel was refused or failed. message() is the text shown (and the detail a
// refusing node sends back); a plain failure's text converts to `Failed`.
#include <concepts>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kyt-shell/capability_gate.h"

namespace kyt::shell {

struct ShellLinkError {
  struct NoSuchInstance {
    bool operator==(const NoSuchInstance&) const = default;
  };
  struct AdapterInactive {
    std::string adapter;
    bool operator==(const AdapterInactive&) const = default;
  };
  struct HttpNotImplemented {
    bool operator==(const HttpNotImplemented&) const = default;
  };
  struct NoLinkToken {
    bool operator==(const NoLinkToken&) const = default;
  };
  struct Vocabulary {
    std::string text;
    bool operator==(const Vocabulary&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  struct AlreadyOnline {
    bool operator==(const AlreadyOnline&) const = default;
  };
  // The op is gated: `remembered` when a grant could allow it (its approval
  // is remembered), false when it needs a person every time.
  struct NeedsApproval {
    ConsentRequest request;
    bool remembered = false;
    bool operator==(const NeedsApproval&) const = default;
  };
  using Reason = std::variant<NoSuchInstance, AdapterInactive, HttpNotImplemented, NoLinkToken, Vocabulary, Failed,
                              AlreadyOnline, NeedsApproval>;
  Reason reason;

  ShellLinkError() = default;
  template <class R>
    requires(!std::convertible_to<R, std::string_view> && std::constructible_from<Reason, R &&>)
  ShellLinkError(R&& r) : reason(std::forward<R>(r)) {}  // NOLINT: a reason converts implicitly
  ShellLinkError(std::string text) : reason(Failed{std::move(text)}) {}  // NOLINT: a failure's text converts implicitly
  ShellLinkError(const char* text) : reason(Failed{text}) {}             // NOLINT

  std::string message() const;
  bool operator==(const ShellLinkError&) const = default;
};
// Writes the message, so a failure prints as its text did.
std::ostream& operator<<(std::ostream& os, const ShellLinkError& e);

}  // namespace kyt::shell
