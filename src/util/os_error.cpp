// Apart from the rest of util.cpp: the invoice renderer module carries it too.
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/util.hpp"

namespace app_lib::util {

namespace {

// The errors a user meets with files, folders, processes and connections, in
// the words shown to them. The C library's own texts are English; a number not
// listed here is named by its code.
constexpr std::array<std::pair<int, std::string_view>, 42> os_error_words{{
    {ENOENT, "nie ma takiego pliku ani folderu"},
    {EACCES, "brak uprawnień"},
    {EPERM, "operacja niedozwolona"},
    {ENOSPC, "brak miejsca na dysku"},
    {EDQUOT, "przekroczony limit miejsca na dysku"},
    {EROFS, "dysk jest tylko do odczytu"},
    {EEXIST, "plik już istnieje"},
    {ENOTDIR, "to nie jest folder"},
    {EISDIR, "to jest folder, nie plik"},
    {ENAMETOOLONG, "za długa nazwa pliku"},
    {ELOOP, "za dużo dowiązań symbolicznych w ścieżce"},
    {EMFILE, "za dużo otwartych plików"},
    {ENFILE, "za dużo otwartych plików w systemie"},
    {EIO, "błąd odczytu lub zapisu urządzenia"},
    {EBUSY, "plik lub urządzenie jest zajęte"},
    {ETXTBSY, "plik jest w użyciu"},
    {EXDEV, "nie można przenieść pliku na inny dysk"},
    {ENOTEMPTY, "folder nie jest pusty"},
    {EINVAL, "nieprawidłowy argument"},
    {ENOMEM, "brak pamięci"},
    {EFBIG, "plik jest za duży"},
    {EAGAIN, "zasób chwilowo niedostępny"},
    {EINTR, "operacja przerwana"},
    {ECONNREFUSED, "połączenie odrzucone"},
    {ETIMEDOUT, "przekroczony czas oczekiwania"},
    {ECONNRESET, "połączenie zerwane"},
    {ECONNABORTED, "połączenie przerwane"},
    {EPIPE, "połączenie zamknięte przez drugą stronę"},
    {ENOTCONN, "brak połączenia"},
    {ENETUNREACH, "sieć jest nieosiągalna"},
    {EHOSTUNREACH, "serwer jest nieosiągalny"},
    {EADDRINUSE, "adres jest już w użyciu"},
    {ESRCH, "nie ma takiego procesu"},
    {ENOEXEC, "plik nie jest programem"},
    {E2BIG, "za długa lista argumentów"},
    {EBADF, "nieprawidłowy deskryptor pliku"},
    {ENXIO, "nie ma takiego urządzenia"},
    {ENODEV, "nie ma takiego urządzenia"},
    {EOPNOTSUPP, "operacja nieobsługiwana"},
    {ENOSYS, "funkcja nieobsługiwana przez system"},
    {ENOLCK, "brak wolnych blokad plików"},
    {ECANCELED, "operacja anulowana"},
}};

} // namespace

std::string os_error_text(int errno_value) {
    for (const auto& [value, words] : os_error_words)
        if (value == errno_value) return std::string(words);
    return fmt::format("błąd systemu nr {}", errno_value);
}

} // namespace app_lib::util
