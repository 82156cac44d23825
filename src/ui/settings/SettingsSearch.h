#pragma once
// The search of the settings sidebar: each page has fixed keywords — its
// title, the texts of a list of interface-text keys in the current language
// and a few extra words in Czech and English — and a query keeps the pages
// one of whose keywords contains it. The search never looks inside the pages.

#include "core/localization/LocalizedString.h"
#include "ui/settings/SettingsTab.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace parlen {

// The interface-text keys whose texts are keywords of `tab`.
const QList<LocalizedString>& searchKeywordKeys(SettingsTab tab);
// The fixed words of `tab`, the same in every language.
const QStringList& searchExtraWords(SettingsTab tab);
// Title, then the keys' texts in the current language, then the extra words.
QStringList searchKeywords(SettingsTab tab);
// Whether a keyword of `tab`, lower-cased, contains `lowerQuery` (already
// lower-cased). Diacritics count: "klic" does not find "klíč".
bool tabMatches(SettingsTab tab, const QString& lowerQuery);
// The pages of `tabs` that pass `searchText`, in their order; all of them for
// an empty text. The text is used untrimmed: spaces are part of the query.
QList<SettingsTab> filteredTabs(const QList<SettingsTab>& tabs, const QString& searchText);

} // namespace parlen
