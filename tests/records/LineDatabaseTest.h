#pragma once

// One PostgreSQL cluster for a test suite (starting one takes seconds) and a line database of its
// own for every test, so that no test sees another's rows.
#include "EventLoopWait.h"
#include "PgCluster.h"
#include "RecordsConfig.h"
#include "RecordsTestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace corvex::test {

class LineDatabaseTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        EnsureCoreApp();
        auto cluster = std::make_unique<PgCluster>();
        if (!cluster->Init()) {
            s_setupError = cluster->error();
            return;
        }
        s_cluster = cluster.release();
    }
    static void TearDownTestSuite() {
        delete s_cluster;
        s_cluster = nullptr;
    }

protected:
    // Each test's database is named PREFIX_N.
    explicit LineDatabaseTest(QString prefix) : m_prefix(std::move(prefix)) {}

    void SetUp() override {
        ASSERT_NE(s_cluster, nullptr) << s_setupError.toStdString();
        m_database = QStringLiteral("%1_%2").arg(m_prefix).arg(++s_databases);
        ASSERT_TRUE(s_cluster->CreateDatabase(m_database)) << s_cluster->error().toStdString();
    }

    // A station writing to this test's line database, with its own local file.
    records::Config StationConfig(const QString& station) {
        QDir().mkpath(m_dir.filePath(station));
        records::Config config = SqliteConfig(m_dir.filePath(station), station);
        config.target = records::Target::Postgres;
        EXPECT_FALSE(records::ParseDatabase(s_cluster->Url(m_database), config).has_value());
        config.postgres.password = s_cluster->password();
        return config;
    }

    static inline PgCluster* s_cluster = nullptr;
    QTemporaryDir m_dir;
    QString m_database;

private:
    QString m_prefix;
    static inline QString s_setupError;
    static inline int s_databases = 0;
};

} // namespace corvex::test
