// A Prompt without a screen for tests: it records every message box and dialog call and
// answers the dialogs from scripted queues. An empty queue answers as the operator who cancels.
#pragma once

#include "Prompt.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>

namespace corvex {

class FakePrompt : public Prompt {
public:
    // Scripted answers, taken front first.
    std::deque<std::optional<QString>> openAnswers;
    std::deque<std::optional<QString>> saveAnswers;
    std::deque<std::optional<QString>> offsetAnswers;
    // The days of a records export; an empty queue answers every day.
    std::deque<std::optional<DaySpan>> exportDaysAnswers;
    // Answers to questions (true: Yes); an empty queue answers No.
    std::deque<bool> questionAnswers;

    // What was shown.
    QStringList informations;
    QStringList errors;
    QStringList questions;
    QStringList offsetInitialTexts;
    int openCalls = 0;
    int saveCalls = 0;
    QList<FileFilter> lastOpenFilters;
    int lastOpenSelectedFilter = -1;
    QString lastOpenSuffix;
    QList<FileFilter> lastSaveFilters;
    QString lastSaveSuffix;

    // Runs while an error box is "open", as the event loop of a modal box runs.
    std::function<void(const QString&)> whileErrorShown;

    void Information(const QString& text) override { informations.append(text); }
    void Error(const QString& text) override {
        errors.append(text);
        if (whileErrorShown)
            whileErrorShown(text);
    }

    std::optional<QString> OpenFile(const QList<FileFilter>& filters, int selectedFilter,
                                    const QString& defaultSuffix) override {
        ++openCalls;
        lastOpenFilters = filters;
        lastOpenSelectedFilter = selectedFilter;
        lastOpenSuffix = defaultSuffix;
        return take(openAnswers);
    }

    std::optional<QString> SaveFile(const QList<FileFilter>& filters,
                                    const QString& defaultSuffix) override {
        ++saveCalls;
        lastSaveFilters = filters;
        lastSaveSuffix = defaultSuffix;
        return take(saveAnswers);
    }

    std::optional<QString> OffsetText(const QString& initialText) override {
        offsetInitialTexts.append(initialText);
        return take(offsetAnswers);
    }

    bool Question(const QString& text) override {
        questions.append(text);
        if (questionAnswers.empty())
            return false;
        const bool yes = questionAnswers.front();
        questionAnswers.pop_front();
        return yes;
    }

    std::optional<DaySpan> ExportDays() override {
        if (exportDaysAnswers.empty())
            return DaySpan{};
        std::optional<DaySpan> answer = exportDaysAnswers.front();
        exportDaysAnswers.pop_front();
        return answer;
    }

    // Every message box shown, informations and errors alike, in no particular order.
    QStringList allMessages() const { return informations + errors; }
    void clearMessages() {
        informations.clear();
        errors.clear();
    }

private:
    static std::optional<QString> take(std::deque<std::optional<QString>>& queue) {
        if (queue.empty())
            return std::nullopt;
        // Swapped out rather than copied: GCC 12 at -O2 warns of the copy as maybe uninitialised.
        std::optional<QString> answer;
        answer.swap(queue.front());
        queue.pop_front();
        return answer;
    }
};

} // namespace corvex
