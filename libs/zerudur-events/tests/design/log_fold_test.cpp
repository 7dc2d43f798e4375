// Folds a design from a real log file: what was appended, read back through a fresh reader after
// the writer has gone, must give the tree (and digest) the live owner had.
#include "zerudur_events/design/document.h"
#include "zerudur_events/design/validation.h"
#include "zerudur_events/writer/writer_handle.h"

#include "store/store_fixture.h"

#include "platform_test/temp_dir.h"

namespace zerudur_events::design {
namespace {

using namespace schema;

DesignNode node(std::string id, std::optional<std::string> parent, DesignNodeKind kind, std::optional<DesignFacet> facet = std::nullopt)
{
    DesignNode made;
    made.id = id;
    made.parent = std::move(parent);
    made.kind = kind;
    made.facet = facet;
    made.title = id + " title";
    made.body = "body";
    return made;
}

DesignDocument fold_file(const std::filesystem::path& path)
{
    auto reader = reader::EventReader::open(path).value();
    DesignDocument document;
    auto visited = reader.for_each_event([&](reader::RowOutcome row) -> std::expected<reader::VisitControl, EventStoreError> {
        if (!row)
            return std::unexpected(std::move(row).error());
        document.apply_event(row->seq, row->payload);
        return reader::VisitControl::Continue;
    });
    EXPECT_TRUE(visited) << visited.error().to_string();
    return document;
}

TEST(DesignLogFold, RebuildsTheLatestOpeningFromTheFile)
{
    platform_test::TempDir temp;
    const auto log = store_test::make_task_log(temp.path());
    DesignDocument live;
    EventSeq note_seq = 0;
    {
        auto opened = writer::EventLog::open(log.path, log.scope);
        ASSERT_TRUE(opened) << opened.error().to_string();
        auto append = [&](EventPayload payload) {
            auto seq = opened->writer.append(payload, "operator:desktop");
            EXPECT_TRUE(seq) << seq.error().to_string();
            live.apply_event(*seq, payload);
            return *seq;
        };
        append(DesignDocumentOpened {});
        append(DesignNodeUpserted {node("abandoned", std::nullopt, DesignNodeKind::Design)});
        append(DesignDocumentOpened {});
        append(DesignNodeUpserted {node("d", std::nullopt, DesignNodeKind::Design)});
        append(store_test::run_started());
        append(DesignNodeUpserted {node("f", "d", DesignNodeKind::Feature)});
        append(DesignNodeUpserted {node("a", "f", DesignNodeKind::Aspect, DesignFacet::Rules)});
        note_seq = append(DesignNoteAttached {"a", "keep it short"});
        append(DesignNodeEdited {"f", std::nullopt, "sharper body"});
    }
    // A design event this build cannot type reads back as unrecognized and changes nothing.
    store_test::insert_raw_row(log.path, "design.node.moved", R"({"DesignNodeMoved":{"id":"a","to":"d"}})", store_test::fresh_key());

    const auto folded = fold_file(log.path);
    EXPECT_EQ(folded, live);
    EXPECT_EQ(design_node_map_digest(folded.nodes), design_node_map_digest(live.nodes));
    EXPECT_EQ(validate_design(folded), std::nullopt);
    EXPECT_EQ(folded.node("abandoned"), nullptr);
    ASSERT_NE(folded.node("a"), nullptr);
    EXPECT_EQ(folded.node("a")->notes, (std::vector<DesignNote> {{.seq = note_seq, .text = "keep it short"}}));
    EXPECT_EQ(folded.node("f")->status, DesignNodeStatus::Changed);
}

} // namespace
} // namespace zerudur_events::design
