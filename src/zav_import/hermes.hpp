#pragma once
// The hermes importer: the sessions and profiles in hermes's folder ~/.hermes
// (HERMES_HOME does not apply: it names one profile, not the folder of all).
//
// This build knows hermes's folders but does not read them yet: the importer
// reports itself absent, so import runs skip it and the doctor still shows
// where it looks. Hermes keeps no context usage, so `context` keeps the
// interface's default (none).

#include "zav_import/importer.hpp"

#include <filesystem>
#include <vector>

namespace zav_import::hermes {

class HermesImporter final : public Importer {
 public:
  explicit HermesImporter(std::filesystem::path home) : m_home(std::move(home)) {}
  // ~/.hermes.
  static HermesImporter from_env();

  const std::filesystem::path& home() const { return m_home; }

  ImportSource kind() const override { return ImportSource::hermes; }
  // The home folder, then its "profiles".
  std::vector<std::filesystem::path> paths() const override;
  // Always false until hermes's files can be read.
  bool present() const override { return false; }
  zav_core::Status scan(ScanCtx& ctx) const override;
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::filesystem::path m_home;
};

}  // namespace zav_import::hermes
