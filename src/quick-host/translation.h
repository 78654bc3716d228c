// German-to-English translation of the window's texts and the process-wide language choice.
// Texts are written in German; when English is chosen every text is looked up in a built-in table
// just before it is shown. Texts joined by " · " are translated part by part, and parts that are
// not in the table (codes, numbers, messages of the host core) pass through unchanged.
//
// Threading: the window's thread only.
#pragma once

#include <QString>
#include <QStringView>

#include <span>

namespace qb::quick {

struct TranslationPair {
    const char16_t* german;
    const char16_t* english;
};

// The table in its fixed order; every German text occurs once.
std::span<const TranslationPair> translationTable();

// The English form of a German text, whatever language is chosen.
QString toEnglish(QStringView german);

// The language shown from now on (German until set).
void setEnglish(bool english);
bool englishChosen();

// The text as shown in the chosen language.
QString translate(QStringView german);

}  // namespace qb::quick
