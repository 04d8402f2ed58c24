// /sync and the device-list bookkeeping that /keys/changes shares with it.
#pragma once

#include "model.h"

#include <optional>
#include <set>
#include <string>

namespace hs {

struct SyncToken {
  int64_t stream = 0;
  int64_t to_device = 0;
};

std::optional<SyncToken> parse_sync_token(const std::string& s);
std::string format_sync_token(const SyncToken& t);

struct DeviceListDelta {
  std::set<std::string> changed;
  std::set<std::string> left;
};

// Device-list changes seen by `user` for stream positions in (from, to].
DeviceListDelta device_list_changes(const Model& m, const std::string& user, int64_t from, int64_t to);

}  // namespace hs
