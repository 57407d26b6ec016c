// The C math library, loaded on first use instead of at start-up.
//
// Nothing the executable runs at start calls libm: its only users are
// SQLite's SQL math functions (acos() ... trunc(), and log() in full-text
// ranking) and the floating-point paths of std::to_chars/from_chars and the
// TOML reader. Linked normally, libm.so.6 would still be opened, mapped and
// relocated in every process. The executable defines the functions those
// users reference itself (cmake/on_demand_library.h), so the linker leaves
// libm out; the first call opens libm.so.6 and forwards to the real function,
// which sets errno and the floating-point state exactly as a direct call
// would. A new use of another libm function brings libm back into the
// executable's list (it still links), so it belongs here too.
#include <fenv.h>
#include <math.h>

#include "on_demand_library.h"

namespace {

constexpr const char* kLibmName = "libm.so.6";

void* libm_library() {
  static void* const handle = kyt::on_demand::open_library(kLibmName);
  return handle;
}

}  // namespace

// The C declarations of <math.h> and <fenv.h> are in sight, so a definition
// whose signature does not match them does not compile.
#define KYT_LIBM_FORWARD(Ret, name, params, args)                                                    \
  extern "C" Ret name params noexcept {                                                              \
    static const auto real = kyt::on_demand::library_function<Ret(*) params>(libm_library(), kLibmName, \
                                                                              #name);                \
    return real args;                                                                                \
  }
#define KYT_LIBM_FORWARD1(name) KYT_LIBM_FORWARD(double, name, (double x), (x))
#define KYT_LIBM_FORWARD2(name) KYT_LIBM_FORWARD(double, name, (double x, double y), (x, y))

KYT_LIBM_FORWARD1(acos)
KYT_LIBM_FORWARD1(acosh)
KYT_LIBM_FORWARD1(asin)
KYT_LIBM_FORWARD1(asinh)
KYT_LIBM_FORWARD1(atan)
KYT_LIBM_FORWARD1(atanh)
KYT_LIBM_FORWARD1(cos)
KYT_LIBM_FORWARD1(cosh)
KYT_LIBM_FORWARD1(exp)
KYT_LIBM_FORWARD1(log)
KYT_LIBM_FORWARD1(log10)
KYT_LIBM_FORWARD1(sin)
KYT_LIBM_FORWARD1(sinh)
KYT_LIBM_FORWARD1(sqrt)
KYT_LIBM_FORWARD1(tan)
KYT_LIBM_FORWARD1(tanh)
KYT_LIBM_FORWARD1(trunc)
KYT_LIBM_FORWARD2(atan2)
KYT_LIBM_FORWARD2(fmod)
KYT_LIBM_FORWARD2(pow)
KYT_LIBM_FORWARD(int, fegetround, (void), ())
KYT_LIBM_FORWARD(int, fesetround, (int mode), (mode))
