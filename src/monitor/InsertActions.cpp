// Empty step until the insert-time checks land: the monitor already calls it after
// announcing an insertion, it does nothing yet.
#include "monitor/InsertActions.h"

namespace kx {

int RunInsertActions() {
    return 1;
}

} // namespace kx
