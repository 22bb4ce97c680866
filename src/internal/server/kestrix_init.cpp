// The set-up step that starts bpftrace through the bpftrace collector.
#include "internal/server/kestrix_init.hpp"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>

#include "config/read_file.hpp"
#include "config/yaml_value.hpp"
#include "internal/exporter/config.hpp"
#include "internal/exporter/registry.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "internal/server/server.hpp"
#include "pkg/logger/logger.hpp"

namespace kestrix::server {
namespace {

constexpr std::string_view kCollectorSuffix = "Kestrix";

// The C++ name of the collector's dynamic type, "kestrix::metrics::Kestrix".
std::string TypeName(const exporter::Metric& metric) {
  const char* mangled = typeid(metric).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// The type as the operator reads it in the log: its package and name, "*metrics.Kestrix".
std::string ReadableTypeName(const std::string& typeName) {
  std::string_view name(typeName);
  size_t last = name.rfind("::");
  if (last == std::string_view::npos) return "*" + typeName;
  std::string_view type = name.substr(last + 2);
  std::string_view scope = name.substr(0, last);
  size_t previous = scope.rfind("::");
  std::string_view package =
      previous == std::string_view::npos ? scope : scope.substr(previous + 2);
  return fmt::format("*{}.{}", package, type);
}

// "script_path" of the configuration file when it is a non-empty string; anything else,
// a file that cannot be read or parsed included, gives nothing.
std::optional<std::string> ScriptPathFromFile(const std::string& configPath) {
  errors::Result<std::string> text = config::ReadFile(configPath);
  if (!text.ok()) return std::nullopt;
  errors::Result<YAML::Node> doc = config::ParseYaml(text.value());
  if (!doc.ok() || config::ExpectTopLevelMapping(doc.value())) return std::nullopt;
  errors::Result<std::optional<YAML::Node>> node = config::FindKey(doc.value(), "script_path");
  if (!node.ok() || !node.value()) return std::nullopt;
  if (config::KindOf(*node.value()) != config::YamlKind::kString) return std::nullopt;
  std::string path;
  try {
    path = node.value()->Scalar();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

errors::Error InitializeKestrixFrom(std::span<exporter::Metric* const> metrics,
                                    config::Settings& settings, const std::string& configPath) {
  logger::Infof("Checking bpftrace configuration - BpftracePath: {}, ScriptPath: {}",
                settings.BpftracePath, settings.ScriptPath);
  if (settings.ScriptPath.empty()) {
    logger::Warn("Script path is empty, checking config file...");
    if (std::optional<std::string> path = ScriptPathFromFile(configPath)) {
      logger::Infof("Found script_path in config file: {}", *path);
      settings.ScriptPath = *path;
    }
  }
  if (settings.ScriptPath.empty()) {
    return errors::Errorf(
        "script path is required, provide it via --script.path flag or script_path in config "
        "file");
  }

  for (exporter::Metric* metric : metrics) {
    // The bpftrace collector is recognised by the name of its type, which ends in "Kestrix";
    // the first such collector is taken and none after it is looked at. Its Initialize is then
    // reached through the collector type itself.
    std::string typeName = TypeName(*metric);
    if (!std::string_view(typeName).ends_with(kCollectorSuffix)) continue;
    logger::Infof("Found Kestrix metric: {}", ReadableTypeName(typeName));
    logger::Infof("Initializing Kestrix with script: {}", settings.ScriptPath);

    // Only a path that does not exist stops here; any other trouble (permission denied, ...)
    // is left for bpftrace to report.
    struct stat st {};
    if (::stat(settings.ScriptPath.c_str(), &st) != 0 && errno == ENOENT) {
      return errors::Errorf("script file does not exist: {}", settings.ScriptPath);
    }

    auto* kestrix = dynamic_cast<metrics::Kestrix*>(metric);
    if (kestrix == nullptr) return errors::Errorf("Kestrix does not have Initialize method");
    if (errors::Error err =
            kestrix->Initialize(settings.BpftracePath, settings.ScriptPath, settings.VarDefs)) {
      return errors::Errorf("failed to initialize Kestrix: {}", err);
    }
    logger::Info("Kestrix initialized successfully");
    return {};
  }
  return errors::Errorf("no Kestrix found in registered metrics");
}

errors::Error Server::initializeKestrix() {
  std::vector<exporter::Metric*> metrics = exporter::DefaultRegistry().GetMetrics();
  return InitializeKestrixFrom(metrics, ExporterConfig, exporter::ConfigFilePath());
}

}  // namespace kestrix::server
