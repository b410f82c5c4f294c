// The opening of a list request; the rest of its course is in the header, drawn for each list's
// page data and rows.
#include "handlers/list_request.h"

namespace palisor::handlers {

ListRequest::ListRequest(http::ResponseWriter& writer, http::Request& request, const Deps& d, const ListKind& k)
    : w(writer),
      r(request),
      deps(d),
      kind(k),
      values(request.query()),
      // A download (?format=csv or json) lists what the page would, every page of it.
      requested(requestedExport(values)),
      download(requested ? *requested : std::nullopt),
      ctx(Context::withTimeout(request.context(), download ? ExportTimeout : ViewTimeout)),
      cancel(ctx),
      sortOrder(parseSort(values.get("sort"), values.get("dir"), kind.columns)),
      pageNo(pageNumber(values.get("page"))),
      pageData(NewPageData(request, std::string(kind.title), deps)) {
    if (!requested) http::PlainError(w, requested.error().text(), http::StatusCode::BadRequest);
}

}  // namespace palisor::handlers
