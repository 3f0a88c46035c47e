#include "settings/config_value.h"

#include <utility>

namespace quorvel::settings {
namespace {

// Moves the direct children of content into pending; the containers keep emptied husks.
void take_children(ConfigValue::Content& content, std::vector<ConfigValue>& pending) {
  if (auto* array = std::get_if<ConfigArray>(&content)) {
    for (ConfigValue& child : *array) pending.push_back(std::move(child));
    array->clear();
  } else if (auto* table = std::get_if<ConfigTable>(&content)) {
    for (auto& entry : *table) pending.push_back(std::move(entry.second));
    table->clear();
  }
}

bool has_children(const ConfigValue::Content& content) {
  if (const auto* array = std::get_if<ConfigArray>(&content)) return !array->empty();
  if (const auto* table = std::get_if<ConfigTable>(&content)) return !table->empty();
  return false;
}

}  // namespace

ConfigValue::~ConfigValue() {
  if (!has_children(content)) return;
  // Flatten the subtree into a work list so that each destructor below sees no grandchildren.
  std::vector<ConfigValue> pending;
  take_children(content, pending);
  while (!pending.empty()) {
    ConfigValue value = std::move(pending.back());
    pending.pop_back();
    take_children(value.content, pending);
  }
}

}  // namespace quorvel::settings
