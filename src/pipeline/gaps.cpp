#include "pipeline/gaps.hpp"

#include <functional>

#include "archive/archive.hpp"
#include "pipeline/downloader.hpp"

namespace {

// The entries `each` calls its row with that are neither listed nor settled.
std::vector<ArchiveEntry> unsettled(Archive& archive, const std::set<std::string>& listed,
                                    const std::function<void(const std::function<void(const ArchiveEntry&)>&)>& each) {
  std::vector<ArchiveEntry> out;
  each([&](const ArchiveEntry& e) {
    if (listed.count(e.Key) || Settled(archive, e)) return;
    out.push_back(e);
  });
  return out;
}

}  // namespace

std::vector<ArchiveEntry> Unsettled_of_account(Archive& archive, const std::string& account,
                                               const std::set<std::string>& listed) {
  return unsettled(archive, listed, [&](const auto& row) { Record_each_of_account(archive.record, account + "/", row); });
}

std::vector<ArchiveEntry> Unsettled_of_album(Archive& archive, const std::string& album_id,
                                             const std::set<std::string>& listed) {
  return unsettled(archive, listed, [&](const auto& row) { Record_each_of_album(archive.record, album_id, row); });
}
