#include "config/config_file.hpp"

#include "pkg/sys/read_file.hpp"
#include "pkg/yaml/value.hpp"

namespace kestrix::config {

ConfigFile ReadConfigFile(const std::string& path) {
  // Read without waiting on what is there: a named pipe put in its place must not hold a reload,
  // and with it the stop, for ever.
  errors::Result<std::string> text = sys::ReadRegularFile(path, kMaxConfigBytes);
  if (!text.ok()) {
    ConfigFile file;
    file.path = path;
    file.error = text.error().WithCode(errors::Code::kUnavailable);
    return file;
  }
  return ParseConfigFile(path, text.value());
}

ConfigFile ParseConfigFile(const std::string& path, std::string_view text) {
  ConfigFile file;
  file.path = path;
  errors::Result<YAML::Node> document = yaml::ParseYaml(text);
  if (!document.ok()) {
    file.error = document.error().WithCode(errors::Code::kInvalid);
    return file;
  }
  if (errors::Error err = yaml::ExpectTopLevelMapping(document.value())) {
    file.error = err.WithCode(errors::Code::kInvalid);
    return file;
  }
  file.document = document.value();
  return file;
}

}  // namespace kestrix::config
