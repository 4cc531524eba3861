// Kernel family "razor": its entries are added to this file as the family is
// built; until then its registration adds nothing to the module.
#include "_kesp_common.h"

void register_razor(pybind11::module_& m) { (void)m; }
