#include "schema/samples.h"

namespace zerudur_events::schema::test {

std::vector<EventPayload> sample_payloads_design()
{
    DesignNode root { "auth", std::nullopt, DesignNodeKind::Design, std::nullopt, "Sign-in", "Who signs in and how", DesignProvenance::Stated,
        DesignNodeStatus::Draft, std::nullopt, std::nullopt, {}, 0 };
    DesignNode aspect { "auth/login/happy-path", "auth/login", DesignNodeKind::Aspect, DesignFacet::HappyPath, "Happy path", "1. type\n2. submit",
        DesignProvenance::NeedsYourCall, DesignNodeStatus::Changed, "the operator asked for it", Risk { "rate limits unknown", false, true },
        { DesignNote { 42, "check this" }, DesignNote { -1, "" } }, 4294967295U };
    return {
        DesignDocumentOpened {},
        DesignNodeUpserted { root },
        DesignNodeUpserted { aspect },
        DesignNodeRemoved { "auth/old", "superseded" },
        DesignNodeRatified { "auth" },
        DesignRiskAcknowledged { "auth/login/happy-path" },
        DesignNodeEdited { "auth", std::nullopt, std::nullopt },
        DesignNodeEdited { "auth", "New title", "New body" },
        DesignNoteAttached { "auth", "a note" },
        DesignNoteEdited { "auth", 42, "edited" },
        DesignNoteRemoved { "auth", -5 },
        DesignNodeRevealed { "" },
    };
}

} // namespace zerudur_events::schema::test
