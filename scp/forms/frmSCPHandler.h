// The hidden form that stands for the SCP transfer engine in the program:
// made at start-up after the application form, never shown. It gives the
// engine its connections' askers and the socket holder, takes the main
// window's direct transfers, and opens downloaded files locally.
#pragma once

#include "scp/Scphandler.h"

#include <QWidget>

#include <functional>

class TSCPHandlerForm : public QWidget, public SCPHandler {
    Q_OBJECT
public:
    explicit TSCPHandlerForm(QWidget *owner = nullptr);
    ~TSCPHandlerForm() override;

    // Opens the transfer's local file: with the desktop's default program,
    // or with the given command line, the path passed as one argument.
    void OpenLocalFile(scptransfer *transfer, const QString &openwith) override;
    // Every open file manager window hears of a finished upload (so that
    // it can show the new remote file) through this; set by the file
    // manager.
    std::function<void(const scptransfer *)> OnUploadFinished;

    // The program and its arguments of an open-with command line for one
    // path: the path is one argument, never split and never expanded.
    static bool SplitOpenWithCommand(const QString &command, const QString &path, QString &program,
                                     QStringList &arguments);

protected:
    // The queue window's side of the engine.
    bool HasQueueWindow() const override;
    void CreateQueueWindow() override;
    void SetTransferCount(bool send, int count) override;
    void ShowLastTransfer(bool send) override;
    void EnableTidyUp(bool send, bool enabled) override;
    void RefreshRow(bool send, int index) override;
    void BroadcastUploadFinished(scptransfer *transfer) override;
};
extern TSCPHandlerForm *SCPHandlerForm;
