#pragma once

// SafeSerializedI64 belongs to the stored forms: its definition and its serializer hooks come together, so
// that every user of the type can also write and read it.
#include "sdk/model/serialize.h"
