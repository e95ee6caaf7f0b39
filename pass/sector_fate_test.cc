#include "pass/sector_fate.h"

#include <gtest/gtest.h>

namespace {

struct FateCase {
  const char* name;
  SectorFacts facts;
  bool needs_state;
  SectorFate fate;
};

SectorFacts facts(bool boot, bool carried, bool unread, bool stopped_run, bool digest,
                  SectorState state = SectorState::as_it_was) {
  return {boot, carried, unread, stopped_run, digest, state};
}

class Fates : public ::testing::TestWithParam<FateCase> {};

TEST_P(Fates, EachSectorGetsItsFate) {
  const FateCase& c = GetParam();
  EXPECT_EQ(fate_needs_state(c.facts), c.needs_state);
  EXPECT_EQ(sector_fate(c.facts), c.fate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fates,
    ::testing::Values(
        FateCase{"plain", facts(false, false, false, false, true), false, SectorFate::write},
        // The boot sector follows its own rule whatever else is known.
        FateCase{"boot_sector", facts(true, true, true, true, false), false, SectorFate::write},
        // Left by an earlier pass: never written, even when unread.
        FateCase{"carried", facts(false, true, true, true, true), false, SectorFate::carried},
        FateCase{"unread", facts(false, false, true, true, true), false, SectorFate::unread},
        // This run's zones are as they were; their digests are checked at the write.
        FateCase{"this_runs_zone", facts(false, false, false, false, false), false, SectorFate::write},
        // The stopped run's zones: told by the digest.
        FateCase{"stopped_no_digest", facts(false, false, false, true, false), false, SectorFate::unread},
        FateCase{"stopped_as_it_was", facts(false, false, false, true, true, SectorState::as_it_was),
                 true, SectorFate::write},
        FateCase{"stopped_converted", facts(false, false, false, true, true, SectorState::converted),
                 true, SectorFate::converted},
        FateCase{"stopped_torn", facts(false, false, false, true, true, SectorState::torn), true,
                 SectorFate::torn}),
    [](const ::testing::TestParamInfo<FateCase>& p) { return std::string(p.param.name); });

TEST(Fates, AtTheWriteASectorWithoutDigestIsHeldBack) {
  EXPECT_EQ(fate_at_write(SectorFate::write, false, false), SectorFate::unread);
  EXPECT_EQ(fate_at_write(SectorFate::write, false, true), SectorFate::write);
  // The boot sector has no digest by design and is written.
  EXPECT_EQ(fate_at_write(SectorFate::write, true, false), SectorFate::write);
  // Other fates stand.
  for (SectorFate f : {SectorFate::carried, SectorFate::unread, SectorFate::converted, SectorFate::torn})
    EXPECT_EQ(fate_at_write(f, false, false), f);
}

}  // namespace
