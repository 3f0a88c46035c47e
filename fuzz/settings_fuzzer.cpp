// The whole settings load: the pieces of the input between NUL bytes are the system file's text,
// the --config file's text, then environment entries ("NAME=value"). Both files are written
// to a scratch folder, and the load runs through to read_settings. The --config text is also
// held to the nesting scan's promise: what the TOML reader builds from it is never deeper than
// the scan's estimate.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "fuzz_input.h"
#include "settings/loading.h"
#include "settings/settings_error.h"
#include "settings/toml_reader.h"

using namespace quorvel;

namespace {

const std::string& scratch_folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/quorvel-fuzz-settings-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fuzz::property_failed("mkdtemp");
    return std::string(pattern);
  }();
  return folder;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = fuzz::split_at_nul(fuzz::as_text(data, size));
  const std::string& folder = scratch_folder();
  settings::LoadInputs inputs;
  inputs.system_file = folder + "/system";
  inputs.current_directory = [&folder]() -> tl::expected<std::string, int> { return folder; };
  // An empty first piece stands for a missing system file.
  if (pieces[0].empty()) {
    unlink(inputs.system_file.c_str());
  } else {
    write(inputs.system_file, pieces[0]);
  }
  write(folder + "/config.toml", pieces.size() > 1 ? pieces[1] : std::string());
  for (std::size_t i = 2; i < pieces.size(); ++i) inputs.environment.push_back(pieces[i]);

  const auto loaded = settings::load_settings_from("config", inputs);
  if (!loaded) {
    const std::string text = settings::settings_error_text(loaded.error());
    QUORVEL_FUZZ_CHECK(!text.empty());
    QUORVEL_FUZZ_CHECK(is_valid_utf8(text));
  } else {
    QUORVEL_FUZZ_CHECK(is_valid_utf8(loaded->device));
  }

  // The smallest limit that the scan passes is its estimate of the depth; converting at that
  // limit must not meet the conversion's own refusal.
  const std::string config_text = pieces.size() > 1 ? pieces[1] : std::string();
  if (is_valid_utf8(config_text)) {
    for (std::size_t limit = 1; limit <= 16; ++limit) {
      if (settings::find_excess_nesting(config_text, limit)) continue;
      const auto converted = settings::parse_toml_document(config_text, "config.toml", limit);
      QUORVEL_FUZZ_CHECK(converted || !settings::settings_error_text(converted.error())
                                           .starts_with("exceeded maximum nesting depth"));
      break;
    }
  }
  return 0;
}
