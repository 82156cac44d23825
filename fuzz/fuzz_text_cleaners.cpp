// The text steps a transcript goes through: hallucination filtering,
// dictionary correction, fuzzy phrase replacement, spoken commands and the
// cleaning of a local model's output. The input holds the transcript, then
// after a NUL byte the previous insertion (or a dictionary word, a phrase).
#include "FuzzSupport.h"

#include "core/library/DictionaryEntry.h"
#include "core/text/DictionaryCorrector.h"
#include "core/text/FuzzyMatcher.h"
#include "processing/HallucinationDetector.h"
#include "processing/InlineVoiceCommands.h"
#include "processing/LocalLLMService.h"

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    fuzz::writeSeeds({
        { "commands.txt", QByteArray("Ahoj nový řádek odrážkový seznam jablka smaž poslední slovo změň pes na kočka. Dva. "
                                     "smaž poslední 2 věty konec seznamu") + '\0' + "Dobrý den" },
        { "hallucination.txt", QByteArray("Děkuji za pozornost. Titulky vytvořil JohnyX") + '\0' + "Parlen" },
        { "dictionary.txt", QByteArray("napis to do parlenu a Parlen 2 taky") + '\0' + "Parlen" },
        { "entries.txt", QByteArray("Přišli Petr a Petra s kolegou Nowakem na schůzku v pondělí ráno") + '\0'
                             + "Petr|Petra|Novák|schůzka v pondělí|kolega|ráno|Kubernetes" },
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = input.indexOf('\0');
    const QString text = QString::fromUtf8(split < 0 ? input : input.left(split));
    const QString other = split < 0 ? QString() : QString::fromUtf8(input.mid(split + 1));

    HallucinationDetector::isHallucination(text);
    HallucinationDetector::removeTrailingHallucinations(text);
    if (!other.isEmpty()) {
        const QList<DictionaryEntry> dictionary { DictionaryEntry(QUuid(), other) };
        HallucinationDetector::isHallucination(text, dictionary);
        HallucinationDetector::isDictionaryWordsOnly(text, dictionary);
        DictionaryCorrector corrector(text);
        corrector.apply(other);
        FuzzyMatcher::replace(other, QStringLiteral("náhrada"), text);
        // Many entries and phrases against one text, as the clean-up step runs
        // them: these go through the indexes of the text.
        const QStringList pieces = other.split(QLatin1Char('|'));
        DictionaryCorrector many(text);
        many.applyAll(pieces);
        for (const QString& piece : pieces)
            FuzzyMatcher::findMatches(piece, text);
    }
    InlineVoiceCommands::setBulletListActive(size % 2 == 1);
    InlineVoiceCommands::process(text, other);
    LocalLLMService::cleanOutput(text, other);
    return 0;
}
