// cpp-httplib, the service's HTTP server, opened when the service starts to
// serve: the library sets up OpenSSL as it is loaded, which no other command
// needs. Its functions by their C++ symbol names.
#include "platform/lazy_stubs.hpp"

namespace {
app_lib::platform::LazyLibrary lazy_httplib("libcpp-httplib.so.0.11");
} // namespace

// clang-format off
#define TOLVKA_HTTPLIB_FUNCTIONS(p, X) \
    X(p, 0, _ZN7httplib6Server15set_tcp_nodelayEb) \
    X(p, 1, _ZN7httplib6Server16bind_to_any_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi) \
    X(p, 2, _ZN7httplib6Server16set_read_timeoutEll) \
    X(p, 3, _ZN7httplib6Server17listen_after_bindEv) \
    X(p, 4, _ZN7httplib6Server17set_write_timeoutEll) \
    X(p, 5, _ZN7httplib6Server18set_socket_optionsESt8functionIFviEE) \
    X(p, 6, _ZN7httplib6Server22set_keep_alive_timeoutEl) \
    X(p, 7, _ZN7httplib6Server22set_payload_max_lengthEm) \
    X(p, 8, _ZN7httplib6Server23set_pre_routing_handlerESt8functionIFNS0_15HandlerResponseERKNS_7RequestERNS_8ResponseEEE) \
    X(p, 9, _ZN7httplib6Server24set_keep_alive_max_countEm) \
    X(p, 10, _ZN7httplib6Server3GetERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE) \
    X(p, 11, _ZN7httplib6Server4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseEEE) \
    X(p, 12, _ZN7httplib6Server4stopEv) \
    X(p, 13, _ZN7httplib6ServerC1Ev) \
    X(p, 14, _ZN7httplib6ServerD1Ev) \
    X(p, 15, _ZN7httplib8Response10set_headerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_) \
    X(p, 16, _ZN7httplib8Response11set_contentERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_) \
    X(p, 17, _ZN7httplib8Response28set_chunked_content_providerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFbmRNS_8DataSinkEEES9_IFvbEE) \
    X(p, 18, _ZNK7httplib7Request10has_headerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE) \
    X(p, 19, _ZNK7httplib7Request16get_header_valueERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEm) \
    X(p, 20, _ZN7httplib6ServerC2Ev) \
    X(p, 21, _ZN7httplib6ServerD2Ev) \
    X(p, 22, _ZNK7httplib6Server8is_validEv) \
    X(p, 23, _ZN7httplib6Server15process_requestERNS_6StreamEbRbRKSt8functionIFvRNS_7RequestEEE) \
    X(p, 24, _ZN7httplib6Server4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_7RequestERNS_8ResponseERKNS_13ContentReaderEEE)
// clang-format on

TOLVKA_LAZY_STUBS(tolvka_httplib, lazy_httplib, TOLVKA_HTTPLIB_FUNCTIONS)

// The service's server is a class derived from httplib::Server, whose type
// information names the base's: data, which no stub can stand in for. The
// program carries a copy of its own, as the library defines it (a class
// without bases); type information compares by name, so the library's copy
// and this one are the same type.
__asm__(".pushsection .rodata._ZTSN7httplib6ServerE,\"aG\",@progbits,_ZTSN7httplib6ServerE,comdat\n"
        ".weak _ZTSN7httplib6ServerE\n"
        "_ZTSN7httplib6ServerE: .string \"N7httplib6ServerE\"\n"
        ".popsection\n"
        ".pushsection .data.rel.ro._ZTIN7httplib6ServerE,\"awG\",@progbits,_ZTIN7httplib6ServerE,comdat\n"
        ".balign 8\n"
        ".weak _ZTIN7httplib6ServerE\n"
        "_ZTIN7httplib6ServerE: .quad _ZTVN10__cxxabiv117__class_type_infoE+16, _ZTSN7httplib6ServerE\n"
        ".popsection\n");
