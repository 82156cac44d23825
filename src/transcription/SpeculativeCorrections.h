#pragma once
// The speculative correction map of a streaming engine: repairs words of the
// user's dictionary that a streaming transcript writes without their
// diacritics or capitals, by a whole-word lookup.
//
// Each streaming engine owns one map, rebuilds it at the start of every
// stream (`load`) and applies it to the stream's final text (`apply`). Log
// lines start with the owner's tag, such as "[SonioxService]". Main thread.

#include "core/library/DictionaryEntry.h"
#include "core/library/TextExpansion.h"

#include <QHash>
#include <QList>
#include <QString>

namespace parlen {

class SpeculativeCorrections {
public:
    explicit SpeculativeCorrections(QString ownerTag) : m_tag(std::move(ownerTag)) { }

    // Rebuilds the map from the state store's dictionary and text expansions.
    void load();
    void load(const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& textExpansions);

    // The text with every matching word replaced by the user's spelling; the
    // input untouched when nothing matched.
    QString apply(const QString& text) const;

    // Lower-case (and for the diacritics rule also diacritics-free) form → word as written.
    const QHash<QString, QString>& map() const { return m_map; }
    bool isEmpty() const { return m_map.isEmpty(); }

private:
    QString m_tag;
    QHash<QString, QString> m_map;
};

} // namespace parlen
