# Third-party libraries, one target each: kyt_dep_<name>.
#
# Hooks start `kyt` on every agent turn, and most of the start-up of a
# dynamically linked program is the loader's work for each shared object
# (mapping, symbol lookup, relocations). So every dependency whose Debian
# package ships a static archive is linked from that archive, and only the C
# library stays shared. Libraries without a static archive in Debian are
# built from their headers here instead (fmt, toml++).

# kyt_static_dep(<name> <archive>... [LIBS <link items>...])
# Defines kyt_dep_<name> as the given static archives (found in the system
# library folders) followed by what they need at link time.
function(kyt_static_dep name)
  cmake_parse_arguments(D "" "" "LIBS" ${ARGN})
  set(archives)
  foreach(a ${D_UNPARSED_ARGUMENTS})
    find_library(KYT_ARCHIVE_${a} NAMES lib${a}.a REQUIRED)
    list(APPEND archives ${KYT_ARCHIVE_${a}})
  endforeach()
  add_library(kyt_dep_${name} INTERFACE)
  target_link_libraries(kyt_dep_${name} INTERFACE ${archives} ${D_LIBS})
endfunction()

find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED libsodium)
pkg_check_modules(IDN2 REQUIRED libidn2)
pkg_check_modules(RE2 REQUIRED re2)
pkg_check_modules(UTF8PROC REQUIRED libutf8proc)
pkg_check_modules(TOMLPP REQUIRED tomlplusplus)

kyt_static_dep(sqlite3 sqlite3 LIBS m)
kyt_static_dep(sodium sodium LIBS Threads::Threads)
kyt_static_dep(idn2 idn2 unistring)
kyt_static_dep(re2 re2 LIBS Threads::Threads)
kyt_static_dep(utf8proc utf8proc)
target_compile_definitions(kyt_dep_utf8proc INTERFACE UTF8PROC_STATIC)

# Debian's libfmt-dev has no static archive: the library part of fmt (what
# its format.cc holds) is compiled here from the installed headers.
add_library(kyt_dep_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_library.cpp)
target_include_directories(kyt_dep_fmt PUBLIC $<TARGET_PROPERTY:fmt::fmt-header-only,INTERFACE_INCLUDE_DIRECTORIES>)

# toml++ is used in its compiled form: every file sees the declarations only
# and cmake/toml_library.cpp holds the implementation once.
add_library(kyt_dep_tomlpp STATIC ${PROJECT_SOURCE_DIR}/cmake/toml_library.cpp)
target_include_directories(kyt_dep_tomlpp PUBLIC ${TOMLPP_INCLUDE_DIRS})
target_compile_definitions(kyt_dep_tomlpp PUBLIC TOML_HEADER_ONLY=0)

# QUIC and TLS for the peer-to-peer layer: ngtcp2, GnuTLS and GnuTLS's crypto
# libraries link from their static archives. p11-kit ships none and stays
# shared (it brings libffi with it). Even linked statically, GnuTLS roughly
# doubles the start-up of a small program: its library constructor (crypto
# set-up, a look for /etc/gnutls/config) runs in every process, and its data
# carries some 10,000 relocations. The constructor is skipped when the program
# defines `extern "C" int _gnutls_global_init_skip() { return 1; }`; the
# network code must then call gnutls_global_init() itself before any other
# GnuTLS call.
# Nettle alone for SHA-256 (its x86-64 build picks the SHA instructions at
# run time).
kyt_static_dep(nettle nettle)
kyt_static_dep(gnutls gnutls hogweed nettle gmp tasn1 LIBS kyt_dep_idn2 p11-kit atomic)
kyt_static_dep(ngtcp2 ngtcp2_crypto_gnutls ngtcp2 LIBS kyt_dep_gnutls)

# How executables that start often are linked (kyt itself, and the message
# road benchmark's floor sender, which must start as kyt does): the C++
# runtime statically, code nothing reaches dropped, shared libraries nothing
# references not loaded, relative relocations packed (kyt/CMakeLists.txt
# says why).
set(KYT_QUICK_START_LINK_OPTIONS -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1
    -Wl,-z,pack-relative-relocs)
