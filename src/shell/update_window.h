#pragma once
// The update window: the shell's own small window showing the embedded update page with its
// record, opened by the start-up check and by a page's request to check.
#include <functional>

#include "core/worker_pool.h"
#include "platform/host.h"
#include "update/record.h"

namespace kl {

// What every update-window record takes from the running application: product, version,
// publisher, the main window's theme, the embedded logo. On the window thread.
[[nodiscard]] update::RecordContext update_record_context(DesktopHost& host);

// Opens the update window with this record, or brings the open one forward (it keeps its page
// and record). Never fails to its caller: a window that cannot be made is logged. On the window
// thread; the pool runs the wait before the fallback showing. `process_ended` is the window's
// process-end handler (the shell's stopped page).
void open_update_window(DesktopHost& host, WorkerPool& pool, const update::UpdateRecord& record,
                        std::function<void(Window&, ProcessEnd)> process_ended = {});

// The update window's navigation rule: only the shell's own pages load.
[[nodiscard]] NavigationVerdict update_window_verdict(const NavigationRequest& request);

}  // namespace kl
