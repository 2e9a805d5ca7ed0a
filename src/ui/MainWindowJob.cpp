// The window's side of jobs: operator mode, which holds every settings control and every command
// that would change the job disabled, and the open job in the caption and the "Job" menu.
#include "MainWindow.h"

#include "SpinEdit.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

namespace corvex {

namespace {

// The commands that would change the job's image or replace the job.
constexpr const char* LockedActionNames[] = {"Execute1", "LoadEepData1", "LoadEEPDataFmFile",
                                             "OpenJob1", "SaveJob1",     "SaveJobLocked1"};
constexpr const char* LockedButtonNames[] = {"SpdBtnOpen", "SpdBtnLD2"};

} // namespace

QList<QWidget*> TProgramArmFrm::operatorLockedWidgets() const {
    // The two inner pages hold their controls disabled as a whole, while their tabs can still
    // be switched to look at them.
    QList<QWidget*> widgets = {m_mcuName, m_chkEep, m_comProt, m_comPsw, m_editPsw};
    for (int i = 0; i < m_pageControl1->count(); ++i)
        widgets << m_pageControl1->widget(i);
    for (const char* name : LockedButtonNames)
        widgets << findChild<QToolButton*>(QLatin1String(name));
    return widgets;
}

QList<QAction*> TProgramArmFrm::operatorLockedActions() const {
    QList<QAction*> actions;
    for (const char* name : LockedActionNames)
        actions << findChild<QAction*>(QLatin1String(name));
    return actions;
}

void TProgramArmFrm::SetOperatorMode(bool on) {
    if (on == m_operatorMode)
        return;
    m_operatorMode = on;
    if (on) {
        m_savedEnabled.clear();
        for (QWidget* w : operatorLockedWidgets()) {
            m_savedEnabled.append({w, w->isEnabled()});
            w->setEnabled(false);
        }
    } else {
        // Each control gets back the state its handlers left it in.
        for (const auto& [w, enabled] : m_savedEnabled)
            w->setEnabled(enabled);
        m_savedEnabled.clear();
    }
    for (QAction* a : operatorLockedActions())
        a->setEnabled(!on);
    m_unlockJob->setEnabled(on);
}

void TProgramArmFrm::ShowJob(const QString& name, bool locked, bool modified) {
    if (m_baseCaption.isEmpty())
        m_baseCaption = windowTitle();
    if (name.isEmpty()) {
        setWindowTitle(m_baseCaption);
    } else {
        // The program's name stays last, where the desktop expects it.
        QString job = name;
        if (modified)
            job += QStringLiteral(" *");
        if (locked)
            job += QStringLiteral(" [locked]");
        setWindowTitle(QStringLiteral("%1 - %2").arg(job, m_baseCaption));
    }
    SetOperatorMode(locked);
    m_closeJob->setEnabled(!name.isEmpty() && !locked);
}

void TProgramArmFrm::ShowJobSigners(bool open, const QStringList& signers, bool unlockable) {
    QString text = signers.isEmpty()
                       ? QStringLiteral("Not signed")
                       : QStringLiteral("Signed by %1").arg(signers.join(QStringLiteral(", ")));
    // A key's name is no mnemonic.
    m_jobSigners->setText(text.replace(u'&', QStringLiteral("&&")));
    m_jobSigners->setVisible(open);
    m_jobSignersSeparator->setVisible(open);
    if (m_operatorMode)
        m_unlockJob->setEnabled(unlockable);
}

} // namespace corvex
