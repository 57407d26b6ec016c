// p11-kit, loaded on first use instead of at start-up.
//
// GnuTLS (linked statically) calls p11-kit only for PKCS#11 tokens and URLs,
// which most runs of `kyt` never touch. Linked normally, p11-kit and libffi
// would still be mapped and relocated (some 6,800 relocations) and p11-kit's
// constructor run in every process. The executable defines p11-kit's
// functions itself instead, so the linker leaves the shared library out; each
// definition opens libp11-kit.so.0 the first time one is called and forwards
// to the real function. The declarations come from p11-kit's own headers, so
// a signature that does not match them does not compile.
#include <p11-kit/p11-kit.h>
#include <p11-kit/pin.h>
#include <p11-kit/uri.h>

#include "on_demand_library.h"

namespace {

constexpr const char* kP11KitName = "libp11-kit.so.0";

void* p11kit_library() {
  static void* const handle = kyt::on_demand::open_library(kP11KitName);
  return handle;
}

template <typename Fn>
Fn p11kit_function(const char* name) {
  return kyt::on_demand::library_function<Fn>(p11kit_library(), kP11KitName, name);
}

}  // namespace

#define KYT_P11KIT_FORWARD(Ret, name, params, args)                            \
  extern "C" Ret name params {                                                 \
    static const auto real = p11kit_function<decltype(&name)>(#name);         \
    return real args;                                                          \
  }

KYT_P11KIT_FORWARD(char*, p11_kit_config_option, (CK_FUNCTION_LIST* module, const char* option), (module, option))
KYT_P11KIT_FORWARD(const char*, p11_kit_message, (void), ())
KYT_P11KIT_FORWARD(CK_RV, p11_kit_module_finalize, (CK_FUNCTION_LIST* module), (module))
KYT_P11KIT_FORWARD(int, p11_kit_module_get_flags, (CK_FUNCTION_LIST* module), (module))
KYT_P11KIT_FORWARD(char*, p11_kit_module_get_name, (CK_FUNCTION_LIST* module), (module))
KYT_P11KIT_FORWARD(CK_FUNCTION_LIST*, p11_kit_module_load, (const char* module_path, int flags),
                   (module_path, flags))
KYT_P11KIT_FORWARD(void, p11_kit_module_release, (CK_FUNCTION_LIST* module), (module))
KYT_P11KIT_FORWARD(CK_FUNCTION_LIST**, p11_kit_modules_load, (const char* reserved, int flags), (reserved, flags))
KYT_P11KIT_FORWARD(P11KitPin*, p11_kit_pin_file_callback,
                   (const char* pin_source, P11KitUri* pin_uri, const char* pin_description,
                    P11KitPinFlags pin_flags, void* callback_data),
                   (pin_source, pin_uri, pin_description, pin_flags, callback_data))
KYT_P11KIT_FORWARD(size_t, p11_kit_pin_get_length, (P11KitPin* pin), (pin))
KYT_P11KIT_FORWARD(const unsigned char*, p11_kit_pin_get_value, (P11KitPin* pin, size_t* length), (pin, length))
KYT_P11KIT_FORWARD(P11KitPin*, p11_kit_pin_new_for_string, (const char* value), (value))
KYT_P11KIT_FORWARD(int, p11_kit_pin_register_callback,
                   (const char* pin_source, p11_kit_pin_callback callback, void* callback_data,
                    p11_kit_pin_destroy_func callback_destroy),
                   (pin_source, callback, callback_data, callback_destroy))
KYT_P11KIT_FORWARD(P11KitPin*, p11_kit_pin_request,
                   (const char* pin_source, P11KitUri* pin_uri, const char* pin_description,
                    P11KitPinFlags pin_flags),
                   (pin_source, pin_uri, pin_description, pin_flags))
KYT_P11KIT_FORWARD(void, p11_kit_pin_unref, (P11KitPin* pin), (pin))
KYT_P11KIT_FORWARD(void, p11_kit_pin_unregister_callback,
                   (const char* pin_source, p11_kit_pin_callback callback, void* callback_data),
                   (pin_source, callback, callback_data))
KYT_P11KIT_FORWARD(char*, p11_kit_space_strdup, (const unsigned char* string, size_t max_length),
                   (string, max_length))
KYT_P11KIT_FORWARD(size_t, p11_kit_space_strlen, (const unsigned char* string, size_t max_length),
                   (string, max_length))
KYT_P11KIT_FORWARD(const char*, p11_kit_strerror, (CK_RV rv), (rv))
KYT_P11KIT_FORWARD(int, p11_kit_uri_format, (P11KitUri* uri, P11KitUriType uri_type, char** string),
                   (uri, uri_type, string))
KYT_P11KIT_FORWARD(void, p11_kit_uri_free, (P11KitUri* uri), (uri))
KYT_P11KIT_FORWARD(CK_ATTRIBUTE_PTR, p11_kit_uri_get_attribute, (P11KitUri* uri, CK_ATTRIBUTE_TYPE attr_type),
                   (uri, attr_type))
KYT_P11KIT_FORWARD(CK_ATTRIBUTE_PTR, p11_kit_uri_get_attributes, (P11KitUri* uri, CK_ULONG* n_attrs),
                   (uri, n_attrs))
KYT_P11KIT_FORWARD(CK_INFO_PTR, p11_kit_uri_get_module_info, (P11KitUri* uri), (uri))
KYT_P11KIT_FORWARD(const char*, p11_kit_uri_get_pin_source, (const P11KitUri* uri), (uri))
KYT_P11KIT_FORWARD(const char*, p11_kit_uri_get_pin_value, (const P11KitUri* uri), (uri))
KYT_P11KIT_FORWARD(CK_TOKEN_INFO_PTR, p11_kit_uri_get_token_info, (P11KitUri* uri), (uri))
KYT_P11KIT_FORWARD(int, p11_kit_uri_match_module_info, (const P11KitUri* uri, const CK_INFO* info), (uri, info))
KYT_P11KIT_FORWARD(int, p11_kit_uri_match_token_info, (const P11KitUri* uri, const CK_TOKEN_INFO* token_info),
                   (uri, token_info))
KYT_P11KIT_FORWARD(P11KitUri*, p11_kit_uri_new, (void), ())
KYT_P11KIT_FORWARD(int, p11_kit_uri_parse, (const char* string, P11KitUriType uri_type, P11KitUri* uri),
                   (string, uri_type, uri))
KYT_P11KIT_FORWARD(int, p11_kit_uri_set_attribute, (P11KitUri* uri, CK_ATTRIBUTE_PTR attr), (uri, attr))
