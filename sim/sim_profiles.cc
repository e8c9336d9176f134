#include "sim/sim_profiles.h"

#include <openssl/rand.h>

#include <cstdio>

#include "sim/bootrom_record.h"
#include "sim/corvel_radio.h"
#include "sim/full_featured_mct.h"
#include "sim/loader_catalog.h"

namespace VTX_PXK {
namespace sim {
namespace {

constexpr uint32_t kRamBase = 0x80000000u;
constexpr uint32_t kRamSize = 0x02000000u;
/// eMMC: the erase unit, the profiles' size, and the sizes --flash-size takes
/// (room for the OS partition's 208 blocks and a file system; the device
/// file's limit).
constexpr uint32_t kEmmcBlock = 0x80000u;
constexpr uint64_t kEmmcSize = 0x40000000u;
constexpr uint64_t kEmmcMinSize = 128ull << 20;
constexpr uint64_t kEmmcMaxSize = 1ull << 40;

Bytes NorMct(uint32_t fsSector = 0x10000u) {
  MctBuilder b;
  b.BytesWords(3, 0, 0, {0x01000000u, 0x01FFFFFFu});           // flash chip 0
  b.Words(23, {0x01000000u, 0x0100FFFFu});                     // bootrom
  b.Words(2, {0x01010000u});                                   // OS dynamic
  b.Words(8, {fsSector, 0x01FDFFFFu, fsSector});               // FS dynamic
  b.Words(5, {0x10000u, 0x01FE0000u, 0x01FEFFFFu, 0x10000u});  // OS NV
  b.Words(10, {0x01FF0000u});                                  // password sector
  b.Entry(11, {0x01, 0x01});                                   // HWV pair
  return b.Finish();
}

Bytes NandMct() {
  MctBuilder b;
  b.BytesWords(29, 0, 0, {0u, 2047u});         // flash chip, blocks
  b.Words(24, {0u, 3u});                       // bootrom blocks
  b.Words(50, {4u});                           // MCT block
  b.Words(27, {8u, 199u});                     // OS fixed
  b.Words(30, {200u, 215u});                   // OS NV
  b.Words(36, {216u, 295u});                   // UMP fixed
  b.Words(28, {296u, 2031u});                  // FS fixed
  b.BytesWords(38, 1, 0, {0x800u, 0x20000u});  // NAND config type 1: page, block
  b.Entry(11, {0x01, 0x02});
  return b.Finish();
}

/// The eMMC table for a flash of `blocks` erase units of 512 KiB: the file
/// system takes every block after the OS's.
Bytes EmmcMct(uint32_t blocks) {
  MctBuilder b;
  // The chip entry every device's table carries: the host reads the flash
  // kind and size from it before it places an OS.
  b.BytesWords(29, 0, 0, {0u, blocks - 1});  // flash chip, blocks
  b.BytesWords(43, 0, 0, {0u, 3u});          // boot0
  b.BytesWords(44, 0, 0, {0u, 3u});          // boot1
  // The secondary bootrom's partition: with the option bit and the inactive
  // metrics it makes the host read the second bootrom.
  b.Words(41, {4u, 7u});
  b.BytesWords(49, 0, 0, {0u, blocks - 1});    // user area
  b.Words(52, {0u, 15u});                      // MBR: the base of container block numbers
  b.Words(27, {16u, 207u});                    // OS fixed
  b.Words(28, {208u, blocks - 1});             // FS fixed
  b.BytesWords(38, 3, 0, {0x200u, 0x80000u});  // configuration type 3: sector, erase unit
  b.Entry(11, {0x01, 0x03});
  return b.Finish();
}

struct Model {
  const char* profile;
  const char* description;
  const char* model;
  FlashKind kind;
  uint32_t family;  // bits 8..15 of the hardware id
  bool password;
  bool secure;
  bool secondaryBootrom;
  const char* radio = nullptr;  // secondary-processor platform, if any
};

const Model kModels[] = {
    {"nor", "NOR flash, 16 MiB, open", "SIM-NOR-1", FlashKind::kNor, 0x01, false, false, false},
    {"nor-fs128", "NOR flash, 16 MiB, open, 128 KiB file-system sectors", "SIM-NOR-1", FlashKind::kNor, 0x01, false,
     false, false},
    {"nor-password", "NOR flash, 16 MiB, device password", "SIM-NOR-1", FlashKind::kNor, 0x01, true, false, false},
    {"nor-secure", "NOR flash, 16 MiB, secure bootrom", "SIM-NOR-2", FlashKind::kNor, 0x02, false, true, false},
    {"nor-full", "NOR flash, 16 MiB, open, loader with every feature", "SIM-NOR-3", FlashKind::kNor,
     kFullFeaturedFamily, false, false, false},
    {"nor-nohis", "NOR flash, 16 MiB, open, loader without the HIS command", "SIM-NOR-4", FlashKind::kNor, kNoHISFamily,
     false, false, false},
    {"nand", "NAND flash, 256 MiB, open", "SIM-NAND-1", FlashKind::kNand, 0x11, false, false, false},
    {"nand-secure", "NAND flash, 256 MiB, secure bootrom, device password", "SIM-NAND-2", FlashKind::kNand, 0x12, true,
     true, false},
    // The eMMC loaders carry the secondary processor's tunnel, so every eMMC
    // device has one, as the devices of that kind do.
    {"emmc", "eMMC, 1 GiB, open, two bootroms, secondary processor of the third kind (8 MiB)", "SIM-EMMC-1",
     FlashKind::kEmmc, 0x21, false, false, true, "fennet"},
    {"emmc-secure", "eMMC, 1 GiB, secure bootrom, two bootroms, secondary processor of the third kind (8 MiB)",
     "SIM-EMMC-2", FlashKind::kEmmc, 0x22, false, true, true, "fennet"},
    {"corvel-ostrel", "eMMC, 1 GiB, open, secondary processor of the first kind (4 MiB)", "SIM-EMMC-1",
     FlashKind::kEmmc, 0x21, false, false, true, "ostrel"},
    {"corvel-pellam", "eMMC, 1 GiB, open, secondary processor of the second kind (8 MiB)", "SIM-EMMC-1",
     FlashKind::kEmmc, 0x21, false, false, true, "pellam"},
    {"corvel-fennet", "eMMC, 1 GiB, open, secondary processor of the third kind (8 MiB)", "SIM-EMMC-1",
     FlashKind::kEmmc, 0x21, false, false, true, "fennet"},
};

// Models whose secondary processor is reached through a loader of its own
// (a library row of image type 8) instead of the flash loader's tunnel.
constexpr uint32_t kRadioLoaderFamily = 0x05;
const Model kRadioLoaderModels[] = {
    {"corvel-type8",
     "NOR flash, 16 MiB, open, secondary processor of the third kind (8 MiB) behind a loader of its own", "SIM-NOR-5",
     FlashKind::kNor, kRadioLoaderFamily, false, false, false, "fennet"},
};

template <typename Visit>
void ForEachModel(Visit visit) {
  for (const Model& m : kModels) visit(m);
  for (const Model& m : kRadioLoaderModels) visit(m);
}

std::vector<SimProfile> BuildList() {
  std::vector<SimProfile> list;
  ForEachModel([&](const Model& m) {
    list.push_back({m.profile, m.description, m.password, m.kind == FlashKind::kEmmc});
  });
  return list;
}

}  // namespace

const std::vector<SimProfile>& SimProfiles() {
  static const std::vector<SimProfile> list = BuildList();
  return list;
}

bool MakeProfileDevice(const std::string& name, const ProfileOptions& o, SimDeviceFile* out, std::string* error) {
  const Model* m = nullptr;
  ForEachModel([&](const Model& candidate) {
    if (name == candidate.profile) m = &candidate;
  });
  if (!m) {
    *error = "unknown profile '" + name + "'; the profiles:";
    for (const SimProfile& p : SimProfiles()) *error += std::string(" ") + p.name;
    return false;
  }
  if (m->password && o.password.empty()) {
    *error = "profile '" + name + "' needs a password (--password)";
    return false;
  }

  if (o.flashSize != 0) {
    if (m->kind != FlashKind::kEmmc) {
      *error = "profile '" + name + "' does not take --flash-size (only the eMMC profiles do)";
      return false;
    }
    if (o.flashSize % kEmmcBlock != 0 || o.flashSize < kEmmcMinSize || o.flashSize > kEmmcMaxSize) {
      *error = "--flash-size must be a whole number of 512 KiB blocks from 128 MiB to 1 TiB";
      return false;
    }
  }
  if (!o.startMode.empty() && o.startMode != "bootrom" && o.startMode != "os") {
    *error = "start mode must be bootrom or os";
    return false;
  }
  SimDeviceFile d;
  d.profile = m->profile;
  d.model = m->model;
  char buf[64];
  snprintf(buf, sizeof(buf), "{7E5A%04X-0000-4000-8000-%012X}", m->family, o.serial);
  d.guid = o.guid.empty() ? buf : o.guid;
  snprintf(buf, sizeof(buf), "%s #%u", m->model, o.serial);
  d.deviceName = buf;
  snprintf(buf, sizeof(buf), "USB#SIM#%u", o.serial);
  d.hubAddress = o.hubAddress.empty() ? buf : o.hubAddress;
  d.skpin = static_cast<int32_t>(0x7E000000u | (m->family << 16) | (o.serial & 0xFFFF));
  d.networkType = 0;
  d.hardwareId = 0x7E000000u | (m->family << 8);
  d.ramBase = kRamBase;
  d.ramSize = kRamSize;
  switch (m->kind) {
    case FlashKind::kNor:
      d.flash = {FlashKind::kNor, 0x01000000u, 0x01000000u, 0x10000u, 0, 0xFF};
      d.mct =
          m->family == kFullFeaturedFamily ? FullFeaturedNorMct() : NorMct(name == "nor-fs128" ? 0x20000u : 0x10000u);
      break;
    case FlashKind::kNand:
      d.flash = {FlashKind::kNand, 0, 0x10000000u, 0x20000u, 0x800u, 0xFF};
      d.mct = NandMct();
      break;
    case FlashKind::kEmmc:
      d.flash = {FlashKind::kEmmc, 0, o.flashSize ? o.flashSize : kEmmcSize, kEmmcBlock, 0x200u, 0x00};
      d.mct = EmmcMct(static_cast<uint32_t>(d.flash.size / kEmmcBlock));
      break;
  }
  BootromMetricsFields f;
  f.hardwareId = d.hardwareId;
  f.description = std::string("Simulated ") + m->description;
  f.securityDisabled = m->secure ? 0 : 1;
  f.options = m->secondaryBootrom ? (1u << 11) : 0;
  f.hwvPairs = {{0x02, static_cast<uint8_t>(m->family)}};
  // The network bands the board supports, as a real bootrom reports them.
  f.bandMask = 0x00FF;
  f.processorId = 0x7E00;
  // The host reads a flash id other than 0 and 0x802 as a NAND id whose bits
  // 8..15 name a row of its NAND table: 0x40EC is the 2 KiB-page, 128 KiB-block
  // part of the NAND model; NOR and eMMC report 0x802.
  f.flashId = m->kind == FlashKind::kNand ? 0x40ECu : 0x802u;
  f.hardwareOsId = d.hardwareId;
  f.bootromId = 0x7E000001u;
  d.metrics = BuildBootromMetrics(f, d.mct);
  if (m->secondaryBootrom) {
    f.bootromVersion = 0x01020300;
    f.bootromId = 0x7E000002u;
    d.inactiveMetrics = BuildBootromMetrics(f, d.mct);
  }
  d.secure = m->secure;
  d.acceptAnyRamImage = !m->secure;
  // The loaders the program's library ships for this kind of device, and
  // any the creator adds.
  d.ramImageDigests = LoaderDigestsFor(m->kind, m->secure);
  for (const Bytes& digest : o.ramImageDigests) d.ramImageDigests.push_back(digest);
  if (m->kind == FlashKind::kEmmc) d.loader["dram_vendor"] = "3";  // Elpida: the DDR test applies
  d.secureBoot.assign(76, 0);
  WriteLe32(d.secureBoot, 0, m->secure ? 1u : 0u);
  if (m->password) d.passwordDigest = Sha1(reinterpret_cast<const uint8_t*>(o.password.data()), o.password.size());
  if (m->secure) {
    // The RAM loader's channel needs the tool-authorization client; the key
    // is made for this device alone.
    d.authChannels = {1};
    d.authKey.resize(32);
    if (RAND_bytes(d.authKey.data(), static_cast<int>(d.authKey.size())) != 1) {
      *error = "no random bytes for the device key";
      return false;
    }
    d.clientKey = d.authKey;
    // A secure device's loader refuses to change its bootrom's flash, as a
    // real one does (NAND: bootrom blocks 0-3 of 128 KiB).
    if (m->kind == FlashKind::kNor) d.loader["write_protect"] = "0x0-0xFFFF";
    if (m->kind == FlashKind::kNand) d.loader["write_protect"] = "0x0-0x7FFFF";
  }
  d.startMode = o.startMode.empty() ? "bootrom" : o.startMode;
  d.contents.Reset(d.flash.size, d.flash.eraseValue);
  if (m->radio != nullptr) AddCorvelRadio(d, m->radio);
  *out = std::move(d);
  return true;
}

}  // namespace sim
}  // namespace VTX_PXK
