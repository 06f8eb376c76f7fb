#include "config/config.hpp"

// Placeholder until the YAML reader lands: every load reports the file as missing.
namespace quellmir::config {

std::expected<Config, error::ConfigError> Config::load(std::string_view path, std::string*) {
  return std::unexpected(error::ConfigError::not_found(
      std::string(path) + ". Create one from config/default.yaml"));
}

std::expected<Config, error::ConfigError> Config::from_file(const std::string& path) {
  return load(path);
}

std::expected<void, error::ConfigError> Config::validate(const Config&) { return {}; }

std::expected<Config, error::YamlError> parse_yaml(std::string_view) {
  return std::unexpected(error::YamlError{"not available", 0, 0});
}

}  // namespace quellmir::config
