/*
 * Copies a download's counters into its JSON record by separate atomic loads, so values may stem
 * from slightly different moments; a record that is no object comes back unchanged.
 */
#include "desktop_download/stats.h"

namespace qiv::download {

Json add_transfer_stats(Json record, const TransferStats& s) {
  if (!record.is_object()) return record;
  record["threads"] = s.threads.load();
  record["activeThreads"] = s.activeThreads.load();
  record["retries"] = s.retries.load();
  record["maxRetries"] = s.maxRetries.load();
  record["resumable"] = s.resumable.load();
  record["resumedBytes"] = s.resumedBytes.load();
  record["segmentsCompleted"] = s.segmentsCompleted.load();
  record["segmentsTotal"] = s.segmentsTotal.load();
  return record;
}

}  // namespace qiv::download
