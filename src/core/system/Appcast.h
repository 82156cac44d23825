#pragma once
// The update feed: an RSS 2.0 "appcast" whose items each announce one
// release. An item's version comes from the "version" attribute of its
// enclosure or a "version" element (in any namespace), its displayed version
// from "shortVersionString" the same way; the item's link (or the
// enclosure's address) is where the release can be fetched, always opened in
// the browser and never downloaded by the program itself.

#include "base/Outcome.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace parlen {

struct AppcastItem {
    QString title;
    QString version;        // the number releases are compared by
    QString displayVersion; // shown to people; `version` when the feed gives none
    QUrl link;              // https only; empty when the feed gives none
    QUrl releaseNotes;      // https only; empty when the feed gives none
};

// The items of a feed, in feed order; items without a version are left out.
// A feed that is not RSS gives a failure with the reason.
Outcome<QList<AppcastItem>> parseAppcast(const QByteArray& xml);

// Compares dotted version numbers part by part as numbers ("1.10" after
// "1.9"; a missing part counts as 0; anything after the digits of a part is
// ignored). Negative, 0 or positive like strcmp.
int compareVersions(const QString& a, const QString& b);

// The item with the highest version above `currentVersion`, if any.
std::optional<AppcastItem> newestUpdate(const QList<AppcastItem>& items, const QString& currentVersion);

} // namespace parlen
