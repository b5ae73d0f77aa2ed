// Modal results of the dialogs, with the numbers their callers compare.
#pragma once

namespace ModalResult {
enum : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4 };
}
