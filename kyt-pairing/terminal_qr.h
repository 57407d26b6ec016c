#pragma once
// The QR code of a pairing URI drawn with block characters, so a phone can
// scan it off the terminal into an authenticator app. The encoder is
// libqrencode, loaded when first needed (it ships no static archive, and
// most runs of kyt never draw a code).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::pairing {

// The modules of a QR symbol, row by row; true is dark.
using QrModules = std::vector<std::vector<bool>>;

// `data` encoded at error-correction level M in the smallest version and
// mode segmentation that fit; nullopt when it does not fit or the encoder
// library cannot be loaded.
std::optional<QrModules> encode_qr(std::string_view data);

// The drawing of `modules` with a quiet zone of 4 modules on every side,
// one character per module column and two module rows per line: "█" both
// dark, "▀" only the upper, "▄" only the lower, a blank for both light (an
// odd last row is drawn from its upper row alone). Lines joined by "\n", no
// line feed after the last.
std::string draw_qr(const QrModules& modules);

// draw_qr of encode_qr; nullopt when the data cannot be encoded.
std::optional<std::string> render_terminal_qr(std::string_view data);

}  // namespace kyt::pairing
