#include "surroundings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <elf.h>
#  include <link.h>
#  include <unistd.h>

#  include <filesystem>
#  include <sstream>
#endif

namespace testmenu {

namespace {
std::string machine_name(unsigned machine)
{
#ifdef _WIN32
    switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64: return "x86_64";
    case IMAGE_FILE_MACHINE_I386: return "i686";
    case IMAGE_FILE_MACHINE_ARM64: return "aarch64";
    }
#else
    switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_386: return "i686";
    case EM_AARCH64: return "aarch64";
    case EM_ARM: return "arm";
    }
#endif
    return "machine " + std::to_string(machine);
}
} // namespace

std::string loaded_line(const LoadedLibrary &loaded)
{
    return "loaded: " + loaded.path + ", version " + loaded.version + ", " + loaded.architecture;
}

#ifdef _WIN32

LoadedLibrary describe_library(const Library &library)
{
    LoadedLibrary loaded;
    const auto module = static_cast<HMODULE>(library.handle);
    char path[MAX_PATH];
    const DWORD size = GetModuleFileNameA(module, path, MAX_PATH);
    loaded.path.assign(path, size);
    // VS_FIXEDFILEINFO, found by its signature in the version resource.
    loaded.version = "unknown";
    if (HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16))) {
        const auto *bytes = static_cast<const unsigned char *>(LockResource(LoadResource(module, found)));
        const DWORD length = SizeofResource(module, found);
        for (DWORD at = 0; bytes != nullptr && at + sizeof(VS_FIXEDFILEINFO) <= length; at += 4) {
            VS_FIXEDFILEINFO info;
            std::memcpy(&info, bytes + at, sizeof info);
            if (info.dwSignature == 0xFEEF04BD) {
                loaded.version = std::to_string(HIWORD(info.dwFileVersionMS)) + "." +
                                 std::to_string(LOWORD(info.dwFileVersionMS)) + "." +
                                 std::to_string(HIWORD(info.dwFileVersionLS));
                break;
            }
        }
    }
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(reinterpret_cast<const char *>(module) + dos->e_lfanew);
    loaded.architecture = machine_name(nt->FileHeader.Machine);
    return loaded;
}

std::optional<std::string> input_library_found()
{
    // The loader's order, near enough: a copy loaded, the program's folder,
    // the system folders, the current folder, PATH.
    char path[MAX_PATH];
    if (HMODULE module = GetModuleHandleA("velmora.dll")) {
        const DWORD size = GetModuleFileNameA(module, path, MAX_PATH);
        return std::string(path, size);
    }
    const DWORD size = SearchPathA(nullptr, "velmora.dll", nullptr, MAX_PATH, path, nullptr);
    if (size == 0 || size >= MAX_PATH)
        return std::nullopt;
    return std::string(path, size);
}

std::optional<std::string> usb_library_problem()
{
    // The library loads this very DLL at kiv_io_init; loaded here first, it
    // stays for the library to find.
    if (LoadLibraryA("libusb0.dll") != nullptr)
        return std::nullopt;
    const DWORD error = GetLastError();
    const std::string code = " (error " + std::to_string(error) + ")";
    switch (error) {
    case 126:
        return "libusb0.dll not found" + code + ": libusb-win32 is not installed on this machine; no board can be reached";
    case 193:
        return "libusb0.dll is of the other architecture" + code +
               ": libusb-win32 puts its 64-bit DLL in System32 and its 32-bit one in SysWOW64; a copy elsewhere on the "
               "search path is in the way";
    }
    return "libusb0.dll could not be loaded" + code + "; no board can be reached";
}

#else

LoadedLibrary describe_library(const Library &library)
{
    LoadedLibrary loaded;
    link_map *map = nullptr;
    if (dlinfo(library.handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(map->l_name, error);
        loaded.path = error ? map->l_name : real.string();
    }
    // libkivio.so.1.0.0: the file name carries the version.
    const std::string name = std::filesystem::path(loaded.path).filename().string();
    const std::size_t so = name.find(".so.");
    loaded.version = so == std::string::npos ? "unknown" : name.substr(so + 4);
    Elf64_Ehdr header{};
    std::ifstream file(loaded.path, std::ios::binary);
    // e_machine sits at the same offset in 32- and 64-bit headers.
    if (file.read(reinterpret_cast<char *>(&header), sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0)
        loaded.architecture = machine_name(header.e_machine);
    else
        loaded.architecture = "unknown";
    return loaded;
}

std::optional<std::string> input_library_found()
{
    // The dynamic linker's search, near enough: a copy loaded, then
    // LD_LIBRARY_PATH, then the cache of the system's folders.
    if (void *module = dlopen("libvelmora.so", RTLD_LAZY | RTLD_NOLOAD)) {
        link_map *map = nullptr;
        const bool known = dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr;
        dlclose(module);
        if (known)
            return std::string(map->l_name);
    }
    if (const char *paths = std::getenv("LD_LIBRARY_PATH")) {
        std::stringstream list(paths);
        std::string folder;
        while (std::getline(list, folder, ':')) {
            const std::string candidate = (folder.empty() ? "." : folder) + "/libvelmora.so";
            if (access(candidate.c_str(), F_OK) == 0)
                return candidate;
        }
    }
    // "\tlibvelmora.so (libc6,x86-64) => /usr/lib/x86_64-linux-gnu/libvelmora.so"
    FILE *cache = popen("/sbin/ldconfig -p 2>/dev/null", "r");
    if (cache == nullptr)
        return std::nullopt;
    std::optional<std::string> found;
    char line[1024];
    while (std::fgets(line, sizeof line, cache) != nullptr) {
        const char *arrow = std::strstr(line, " => ");
        if (!found && std::strncmp(line, "\tlibvelmora.so ", 15) == 0 && arrow != nullptr) {
            found = std::string(arrow + 4);
            found->erase(found->find_last_not_of("\r\n") + 1);
        }
    }
    pclose(cache);
    return found;
}

std::optional<std::string> usb_library_problem() { return std::nullopt; }

#endif

} // namespace testmenu
