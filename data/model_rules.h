#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {

/// Hardware ids of device models that a rule of the program singles out.
/// The ids are device data: the shipped table (data/model_rules.cc) is empty
/// until real ids are supplied; tests fill a rule through SetModelRuleIds.
bool ModelRuleApplies(const std::string& rule, uint32_t hardwareId);

/// The ids of one rule (empty when the rule names no models).
std::vector<uint32_t> GetModelRuleIds(const std::string& rule);

/// Replaces the ids of one rule; the test seam. An empty list clears it.
void SetModelRuleIds(const std::string& rule, const std::vector<uint32_t>& ids);

}  // namespace VTX_PXK
