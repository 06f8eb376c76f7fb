#pragma once
// The per-user configuration file, found through the platform's per-user folders.

#include <filesystem>
#include <functional>
#include <optional>

namespace quellmir::config {

/// The per-user configuration file of this user, or nullopt when the platform cannot
/// name a per-user folder. Whether the file exists is not checked.
///   Windows: <RoamingAppData>\quellmir\quellmir\config\config.yaml (LocalAppData must
///            resolve too)
///   others:  $XDG_CONFIG_HOME/quellmir/config.yaml, else $HOME/.config/quellmir/config.yaml
std::optional<std::filesystem::path> user_config_file();

#ifndef _WIN32
/// Looks up an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

/// user_config_file() with the environment given by `env`. A variable counts only when it
/// is set to an absolute path.
std::optional<std::filesystem::path> user_config_file(const EnvLookup& env);
#endif

}  // namespace quellmir::config
