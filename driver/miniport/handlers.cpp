// The interface block, published through IoCtrlVxD on the Windows 9x line.
#include "miniport.h"

INTERFACE_BLOCK InterfaceBlock = {{'W', 'A', 'V', 'H', 'O', 'P', 'D', 0}, 0x01000000, 0, 0, 0, 0};
