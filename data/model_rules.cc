#include "data/model_rules.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace VTX_PXK {
namespace {

// Rule name -> hardware ids. Each rule is documented in data/README.md.
// No real ids are known to us; every rule starts empty.
struct RuleTable {
  std::mutex mutex;
  std::map<std::string, std::vector<uint32_t>> rules;
};

RuleTable& Table() {
  static RuleTable table;
  return table;
}

}  // namespace

bool ModelRuleApplies(const std::string& rule, uint32_t hardwareId) {
  RuleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.rules.find(rule);
  return it != t.rules.end() && std::find(it->second.begin(), it->second.end(), hardwareId) != it->second.end();
}

std::vector<uint32_t> GetModelRuleIds(const std::string& rule) {
  RuleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.rules.find(rule);
  return it == t.rules.end() ? std::vector<uint32_t>() : it->second;
}

void SetModelRuleIds(const std::string& rule, const std::vector<uint32_t>& ids) {
  RuleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (ids.empty()) {
    t.rules.erase(rule);
  } else {
    t.rules[rule] = ids;
  }
}

}  // namespace VTX_PXK
