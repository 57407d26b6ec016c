/*
 * Turns text into a QR code drawn with Unicode half blocks. render_terminal_qr chains encode_qr,
 * which gets a module matrix from libqrencode loaded at run time, and draw_qr, which needs no
 * library. If the library is absent or encoding fails, the result is nullopt.
 */
#include "kyt-pairing/terminal_qr.h"

#include <dlfcn.h>
#include <qrencode.h>

#include <mutex>

namespace kyt::pairing {

namespace {

// Blank modules on each side, which scanners need to find the symbol's edge.
constexpr std::size_t kQuietZone = 4;

struct QrLibrary {
  decltype(&QRcode_encodeString) encode = nullptr;
  decltype(&QRcode_free) free = nullptr;
};

// libqrencode's two entry points, resolved once; both null when the library
// is not installed.
const QrLibrary& qr_library() {
  static QrLibrary library;
  static std::once_flag once;
  std::call_once(once, [] {
    // The handle stays open because the resolved pointers are used for the rest of the process.
    void* handle = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto* encode = reinterpret_cast<decltype(&QRcode_encodeString)>(::dlsym(handle, "QRcode_encodeString"));
    auto* release = reinterpret_cast<decltype(&QRcode_free)>(::dlsym(handle, "QRcode_free"));
    // Both pointers are set or neither is, so callers need to test only encode.
    if (encode == nullptr || release == nullptr) return;
    library.encode = encode;
    library.free = release;
  });
  return library;
}

}  // namespace

std::optional<QrModules> encode_qr(std::string_view data) {
  const QrLibrary& lib = qr_library();
  // The library takes a C string, so an embedded NUL would silently cut the data short.
  if (lib.encode == nullptr || data.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(data);
  // Version 0 lets the library choose the smallest symbol that fits; the final 1 keeps letter
  // case.
  QRcode* code = lib.encode(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return std::nullopt;
  const auto width = static_cast<std::size_t>(code->width);
  QrModules modules(width, std::vector<bool>(width, false));
  // Only the lowest bit of each byte says whether a module is dark; the other bits are masked off.
  for (std::size_t y = 0; y < width; ++y)
    for (std::size_t x = 0; x < width; ++x) modules[y][x] = (code->data[y * width + x] & 1) != 0;
  lib.free(code);
  return modules;
}

std::string draw_qr(const QrModules& modules) {
  const std::size_t inner = modules.empty() ? 0 : modules.front().size();
  const std::size_t width = inner + 2 * kQuietZone;
  const std::size_t height = modules.size() + 2 * kQuietZone;
  const auto dark = [&](std::size_t row, std::size_t col) {
    if (row < kQuietZone || col < kQuietZone) return false;
    row -= kQuietZone;
    col -= kQuietZone;
    return row < modules.size() && col < modules[row].size() && modules[row][col];
  };
  std::string out;
  // Each text line covers two module rows. A 21-module code becomes 29 rows with its margins and
  // prints as 15 lines, the last having no lower row.
  for (std::size_t row = 0; row < height; row += 2) {
    if (row != 0) out += '\n';
    for (std::size_t col = 0; col < width; ++col) {
      const bool upper = dark(row, col);
      const bool lower = row + 1 < height && dark(row + 1, col);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
  }
  return out;
}

std::optional<std::string> render_terminal_qr(std::string_view data) {
  auto modules = encode_qr(data);
  if (!modules) return std::nullopt;
  return draw_qr(*modules);
}

}  // namespace kyt::pairing
