// Functions of a library opened on first use, bound by their symbol names
// alone: for a library whose functions a forwarder written in C++ cannot
// stand in for (the member functions and constructors of a C++ library) or
// that are too many to spell out one by one.
//
// Each name becomes a function of the program that jumps to the library's
// function through a slot. A slot first leads to its library's binder, which
// saves the caller's argument registers, opens the library and looks the
// name up (platform::LazyLibrary), fills the slot and jumps to the function
// with the registers as the caller left them; later calls jump straight
// there. No frame of the binder stays on the stack, so exceptions and
// returns pass as if the caller had called the function itself. x86-64 only.
//
// A file of stubs lists the names as X(index, name), indices from 0 in
// order, and writes
//   TOLVKA_LAZY_STUBS(prefix, library, LIST)
// where `library` is a platform::LazyLibrary. A name missing from the list
// shows as an undefined reference when the program is linked.
#pragma once

#include <cstddef>

#include "platform/lazy_library.hpp"

#if !defined(__x86_64__)
#error "the lazily bound stubs are written for x86-64"
#endif

#define TOLVKA_LAZY_STUB_TEXT(prefix, index, name)                                                                     \
    ".globl " #name "\n"                                                                                               \
    ".type " #name ", @function\n" #name ":\n"                                                                         \
    "  jmp *" #prefix "_slots+" #index "*8(%rip)\n" #prefix "_bind_" #index ":\n"                                      \
    "  pushq $" #index "\n"                                                                                            \
    "  jmp " #prefix "_bind\n"
#define TOLVKA_LAZY_STUB_SLOT(prefix, index, name) "  .quad " #prefix "_bind_" #index "\n"
#define TOLVKA_LAZY_STUB_NAME(prefix, index, name) #name,

// The binder: eight argument and scratch registers and xmm0-7 saved, the
// stack 16-byte aligned for the call, the index pushed by the stub at
// 192(%rsp).
#define TOLVKA_LAZY_BINDER_TEXT(prefix)                                                                                \
#prefix                                                                                                            \
        "_bind:\n"                                                                                                     \
        "  push %rdi\n  push %rsi\n  push %rdx\n  push %rcx\n  push %r8\n  push %r9\n  push %rax\n  push %r10\n"       \
        "  sub $128, %rsp\n"                                                                                           \
        "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n  movdqu %xmm2, 32(%rsp)\n  movdqu %xmm3, 48(%rsp)\n"      \
        "  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n"    \
        "  mov 192(%rsp), %rdi\n"                                                                                      \
        "  call " #prefix "_resolve\n"                                                                                 \
        "  mov %rax, %r11\n"                                                                                           \
        "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n  movdqu 32(%rsp), %xmm2\n  movdqu 48(%rsp), %xmm3\n"      \
        "  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n"    \
        "  add $128, %rsp\n"                                                                                           \
        "  pop %r10\n  pop %rax\n  pop %r9\n  pop %r8\n  pop %rcx\n  pop %rdx\n  pop %rsi\n  pop %rdi\n"               \
        "  add $8, %rsp\n"                                                                                             \
        "  jmp *%r11\n"

#define TOLVKA_LAZY_STUBS(prefix, library, LIST)                                                                       \
    extern "C" {                                                                                                       \
    extern void* prefix##_slots[];                                                                                     \
    static const char* const prefix##_names[] = {LIST(prefix, TOLVKA_LAZY_STUB_NAME)};                                 \
    __attribute__((used, visibility("hidden"))) void* prefix##_resolve(std::size_t index) {                            \
        return prefix##_slots[index] = (library).symbol(prefix##_names[index]);                                        \
    }                                                                                                                  \
    }                                                                                                                  \
    __asm__(".pushsection .data\n.balign 8\n.hidden " #prefix "_slots\n" #prefix "_slots:\n" LIST(                     \
        prefix, TOLVKA_LAZY_STUB_SLOT) ".popsection\n.pushsection .text\n" LIST(prefix, TOLVKA_LAZY_STUB_TEXT)         \
                TOLVKA_LAZY_BINDER_TEXT(prefix) ".popsection\n");
