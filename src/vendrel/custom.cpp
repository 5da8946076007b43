#include "vendrel/custom.h"

namespace vendrel {

oSoftware GetSoftware() {
  return oSoftware{"software", "ZEVODADOVIRODEDI", "team@vendrel.example", "0.0.1"};
}

oSpatial GetSpatial() { return oSpatial{"spatial", "", "", ""}; }

oTemporal GetTemporal() { return oTemporal{"temporal", kZeroTimestamp, kZeroTimestamp}; }

}  // namespace vendrel
