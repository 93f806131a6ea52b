-- Names the runs' ledger frames in Wireshark and tshark: EtherType 0x88B5 (IEEE local
-- experimental), "WH", the sender, its sequence number and the checksum of sender, sequence and
-- payload (FNV-1a), as wavhop's ledger makes them.
--   tshark -X lua_script:tools/wireshark/wavhop_ledger.lua -r air.pcap -Y wavhop_ledger
-- or copy it into Wireshark's personal plugins folder.
local ledger = Proto("wavhop_ledger", "wavhop ledger frame")
local f_tag = ProtoField.string("wavhop_ledger.tag", "Tag")
local f_sender = ProtoField.uint8("wavhop_ledger.sender", "Sender", base.DEC)
local f_sequence = ProtoField.uint32("wavhop_ledger.sequence", "Sequence", base.DEC)
local f_checksum = ProtoField.uint32("wavhop_ledger.checksum", "Checksum", base.HEX)
local f_payload = ProtoField.bytes("wavhop_ledger.payload", "Payload")
ledger.fields = {f_tag, f_sender, f_sequence, f_checksum, f_payload}

function ledger.dissector(buffer, pinfo, tree)
  -- What follows the EtherType: "WH", sender (1), sequence (4, little-endian), checksum (4).
  if buffer:len() < 11 or buffer(0, 2):string() ~= "WH" then return 0 end
  pinfo.cols.protocol = "LEDGER"
  local sender = buffer(2, 1):uint()
  local sequence = buffer(3, 4):le_uint()
  pinfo.cols.info = string.format("ledger frame: sender %d, sequence %d", sender, sequence)
  local t = tree:add(ledger, buffer(), "wavhop ledger frame")
  t:add(f_tag, buffer(0, 2))
  t:add(f_sender, buffer(2, 1))
  t:add_le(f_sequence, buffer(3, 4))
  t:add_le(f_checksum, buffer(7, 4))
  if buffer:len() > 11 then t:add(f_payload, buffer(11)) end
  return buffer:len()
end

DissectorTable.get("ethertype"):add(0x88B5, ledger)
