// A card booted through the driver's own FwBootCard and attached with HiAttach: the state in
// which the bring-up makes its management requests.
#pragma once

#include "firmware/boot.h"
#include "driver_fixture.h"
#include "hostif/hostif.h"

class AttachedTest : public CardTest {
 protected:
  void SetUp() override { boot({}, {}); }
  void boot(emu::CardSettings s, emu::CardFaults f) {
    make_card(s, f);
    ASSERT_EQ(FwBootCard(a()), 0);
    host.advance(200'000'000);
    ASSERT_TRUE(card->control_block_published());
    ASSERT_EQ(HiAttach(a()), HI_STATUS_OK);
  }
  emu::Firmware& fw() { return *card->firmware(); }
  // A word of the queue area (bank 1).
  uint16_t qword(uint16_t w) { return card->word(0x10000u | w); }
  void set_qword(uint16_t w, uint16_t v) { card->set_word(0x10000u | w, v); }
};
