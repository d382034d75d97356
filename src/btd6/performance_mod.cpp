#include "btd6/performance_mod.hpp"

#include <cstdint>

#include "btd6/installation.hpp"
#include "btd6/mod_scan.hpp"
#include "core/fs.hpp"
#include "core/staging.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

namespace {

void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 64-bit DLL image with headers only: DOS header ("MZ", e_lfanew 0x40),
// "PE\0\0", the file header (AMD64, no sections, DLL) and a PE32+ optional
// header with its 16 data directories, padded to 0x200, then the overlay.
std::string build_stand_in() {
  std::string b(0x200, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const std::size_t coff = 0x44;
  put16(b, coff + 0, 0x8664);   // Machine: AMD64
  put16(b, coff + 2, 0);        // NumberOfSections
  put16(b, coff + 16, 0xF0);    // SizeOfOptionalHeader
  put16(b, coff + 18, 0x2022);  // EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE | DLL
  const std::size_t opt = coff + 20;
  put16(b, opt + 0, 0x20B);        // PE32+
  put32(b, opt + 32, 0x1000);      // SectionAlignment
  put32(b, opt + 36, 0x200);       // FileAlignment
  put16(b, opt + 40, 6);           // MajorOperatingSystemVersion
  put16(b, opt + 48, 6);           // MajorSubsystemVersion
  put32(b, opt + 56, 0x1000);      // SizeOfImage
  put32(b, opt + 60, 0x200);       // SizeOfHeaders
  put16(b, opt + 68, 3);           // Subsystem: console (never run)
  put16(b, opt + 70, 0x8160);      // DllCharacteristics: dynamic base, NX, high entropy VA, TS aware
  put32(b, opt + 108, 16);         // NumberOfRvaAndSizes
  b += "Kelvo Performance 1.0.3 (stand-in, no code). The real mod is built outside this project.\n";
  return b;
}

bool is_game_name(std::string_view name) { return text::ascii_iequals(name, "BloonsTD6.exe"); }

// The base name of argv[0] in a /proc cmdline: up to the first NUL, after
// the last '/' or '\'.
std::string argv0_base(const std::string& cmdline) {
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  const auto slash = first.find_last_of("/\\");
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

}  // namespace

const std::string& performance_mod_asset() {
  static const std::string bytes = build_stand_in();
  return bytes;
}

Result<bool> is_btd6_running(const stdfs::path& proc_root) {
  std::error_code ec;
  stdfs::directory_iterator it(proc_root, ec), end;
  if (ec) return fail("BTD6 process status could not be checked: " + fs::stringify_error(ec).value_or(ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("BTD6 process status could not be checked: " + fs::stringify_error(ec).value_or(ec.message()));
    const std::string pid = it->path().filename().string();
    if (!text::is_ascii_digits(pid) || pid.empty()) continue;
    // A process that ended meanwhile has nothing to read: it is not running.
    if (auto comm = fs::read_capped(it->path() / "comm", 4096); comm.has_value()) {
      std::string name = *comm;
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      if (is_game_name(name)) return true;
    }
    if (auto cmdline = fs::read_capped(it->path() / "cmdline", 1u << 20); cmdline.has_value())
      if (is_game_name(argv0_base(*cmdline))) return true;
  }
  return false;
}

Result<std::string> install_btd6_performance_mod(const AppHandle& app, const stdfs::path& proc_root) {
  KELVO_ASSIGN_OR_RETURN(bool running, is_btd6_running(proc_root));
  if (running) return fail("Close Bloons TD 6 before installing the performance mod.");
  KELVO_ASSIGN_OR_RETURN(auto quarantine, quarantine_dir(app));
  KELVO_ASSIGN_OR_RETURN(auto staging, fs::HeldFolder::create(quarantine, "performance"));
  const stdfs::path staged = staging.path() / std::string(kPerformanceModFile);
  if (auto w = fs::write_atomic(staged, performance_mod_asset()); !w.has_value()) return std::unexpected(w.error());
  return import_btd6_mod(app, staged, false);
}

}  // namespace kelvo::btd6
