/*
 * Builds the path of the per-user configuration file out of folders the platform reports. On
 * Windows, known_folder asks the shell and copies its string into a path before freeing it; both
 * folders must resolve, though only the roaming one ends up in the result. Elsewhere,
 * absolute_from filters each environment value, and the overload taking an EnvLookup tries the
 * candidates in order. The overload without arguments hands it std::getenv, so both share one set
 * of rules.
 */
#include "config/user_dirs.hpp"

#ifdef _WIN32
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace quellmir::config {

#ifdef _WIN32

namespace {

// One known folder of the current user, or nullopt when the shell cannot name it.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(hr) && raw != nullptr) folder = std::filesystem::path(raw);
  // The shell allocates the string whether or not the call succeeds.
  CoTaskMemFree(raw);
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> user_config_file() {
  const auto local = known_folder(FOLDERID_LocalAppData);
  const auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!local || !roaming) return std::nullopt;
  return *roaming / L"quellmir" / L"quellmir" / L"config" / L"config.yaml";
}

#else

namespace {

std::optional<std::filesystem::path> absolute_from(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  // An empty value counts as unset, so an empty XDG_CONFIG_HOME still lets HOME decide.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> user_config_file(const EnvLookup& env) {
  if (auto xdg = absolute_from(env, "XDG_CONFIG_HOME")) return *xdg / "quellmir" / "config.yaml";
  if (auto home = absolute_from(env, "HOME")) {
    return *home / ".config" / "quellmir" / "config.yaml";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_file() {
  return user_config_file([](const char* name) -> const char* { return std::getenv(name); });
}

#endif

}  // namespace quellmir::config
