/*
 * Keeps the online devices of one process in a map from device id to its current link, profile and
 * group members. An entry lives from Attach to Detach or Clear, and one mutex guards the map.
 * Lookups return copies, so callers hold nothing that a later change could invalidate.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include "hub.h"

namespace qv::qvs {
namespace {

class LocalPresence final : public Presence {
 public:
  std::shared_ptr<Link> Attach(const Device& device, std::shared_ptr<Link> link) override {
    std::lock_guard lock(mu_);
    Entry& e = devices_[device.id];
    // The old link is handed back rather than closed here, so the caller can close it without this
    // lock held. Members are cleared, so the new connection has to set its own.
    std::shared_ptr<Link> old = std::move(e.link);
    e.device = device;
    e.link = std::move(link);
    e.members.clear();
    return old;
  }
  bool Detach(const std::string& id, const Link* link) override {
    std::lock_guard lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end() || it->second.link.get() != link) return false;
    devices_.erase(it);
    return true;
  }
  void SetMembers(const std::string& id, std::vector<std::string> keys) override {
    std::lock_guard lock(mu_);
    if (auto it = devices_.find(id); it != devices_.end()) it->second.members = std::move(keys);
  }
  std::vector<std::string> Members(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = devices_.find(id);
    return it == devices_.end() ? std::vector<std::string>{} : it->second.members;
  }
  std::vector<Device> WithKey(const std::string& key) const override {
    std::lock_guard lock(mu_);
    std::vector<Device> out;
    for (const auto& [id, e] : devices_) {
      // An empty key means the account is not known; without this test, asking for it would match
      // all such devices with each other.
      if (!key.empty() && e.device.key == key) out.push_back(e.device);
    }
    return out;
  }
  bool Online(const std::string& id) const override {
    std::lock_guard lock(mu_);
    return devices_.contains(id);
  }
  void Deliver(const std::string& id, std::shared_ptr<const std::string> message) override {
    // The shared pointer keeps the link alive after the lock is released, so Send runs without
    // blocking other callers and may itself call back into this class.
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(mu_);
      auto it = devices_.find(id);
      if (it == devices_.end()) return;
      link = it->second.link;
    }
    link->Send(std::move(message));
  }
  void Clear() override {
    // Declared outside the locked block, so the links are released after the mutex is, and a
    // link's destructor may use this object.
    std::map<std::string, Entry> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(devices_);
    }
  }

 private:
  struct Entry {
    Device device;
    std::shared_ptr<Link> link;
    std::vector<std::string> members;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> devices_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Presence> MakeLocalPresence() { return std::make_unique<LocalPresence>(); }

}  // namespace qv::qvs
