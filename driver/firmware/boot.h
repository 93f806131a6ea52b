// Loader boot and firmware download: takes the card from a held processor to running main
// firmware.
#pragma once

#include <cstdint>

#include "core/adapter.h"

// Results of the image walks (besides the reader's own codes 1, 2, 3, 4, 6).
constexpr int32_t FW_OK = 0;
constexpr int32_t FW_ERROR_NO_END = -1;          // no record at all, or no end-of-file record
constexpr int32_t FW_ERROR_SHORT_ADDRESS = -2;   // segment record < 2 bytes, start record < 4
constexpr int32_t FW_ERROR_READBACK = -3;        // a record read back differs from the image
constexpr int32_t FW_ERROR_NO_HANDSHAKE = -4;    // the loader never reported its sizes
constexpr int32_t FW_ERROR_NO_MAILBOX = -5;      // the loader never reached its mailbox
constexpr int32_t FW_ERROR_NO_ANSWER = -6;       // a mailbox command was never answered

// Bounds of the waits on the loader, in polls of one card word (two port accesses, about 2 us on
// an ISA-class bus). Each is some ten times what a working loader needs.
constexpr uint32_t FW_HANDSHAKE_POLL_LIMIT = 250000;  // memory probe: tens of milliseconds
constexpr uint32_t FW_MAILBOX_POLL_LIMIT = 250000;    // the move to the mailbox: milliseconds
constexpr uint32_t FW_ANSWER_POLL_LIMIT = 50000;      // one command of up to 16 bytes: microseconds

// Boot handshake block (bank 0 word addresses).
constexpr uint16_t FW_HANDSHAKE_WORD = 0x4000;
constexpr uint16_t FW_UPPER_SIZE_LOW = 0x4002;
constexpr uint16_t FW_UPPER_SIZE_HIGH = 0x4003;
constexpr uint16_t FW_SIZE_LOW = 0x4004;
constexpr uint16_t FW_SIZE_HIGH = 0x4005;
constexpr uint16_t FW_WORK_LOW = 0x4006;
constexpr uint16_t FW_WORK_HIGH = 0x4007;
constexpr uint16_t FW_HANDSHAKE_SIZES_READY = 1;
constexpr uint16_t FW_HANDSHAKE_GO_TO_MAILBOX = 2;

// Loader mailbox: word offsets, commands and answers.
constexpr uint32_t FW_MAILBOX_SIZE = 2048;
constexpr uint16_t FW_MAILBOX_COMMAND = 0;
constexpr uint16_t FW_MAILBOX_COUNT = 1;
constexpr uint16_t FW_MAILBOX_ADDRESS_LOW = 6;
constexpr uint16_t FW_MAILBOX_ADDRESS_HIGH = 7;
constexpr uint32_t FW_MAILBOX_DATA = 16;  // byte offset of the data area
constexpr uint16_t FW_MAILBOX_READY = 1;
constexpr uint16_t FW_COMMAND_WRITE = 3;
constexpr uint16_t FW_ANSWER_WRITE = 4;
constexpr uint16_t FW_COMMAND_READ = 5;
constexpr uint16_t FW_ANSWER_READ = 6;
constexpr uint16_t FW_COMMAND_JUMP = 7;

// The image texts the boot walks; the built-in ones unless another card's are put in their place.
extern const uint8_t* FwLoaderImage;
extern const uint8_t* FwMainImage;
extern const uint8_t FwLoaderImageText[];
extern const uint8_t FwMainImageText[];

// 0 when the main firmware was downloaded and started, 1 when the loader image or the download
// failed (FwLastError then holds the code).
int32_t FwBootCard(ADAPTER_RECORD* a);
int32_t FwLoadLoaderImage(ADAPTER_RECORD* a);
int32_t FwDownloadMainImage(ADAPTER_RECORD* a);
