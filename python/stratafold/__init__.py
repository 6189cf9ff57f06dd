"""Strategy-side package of futgate: channels, records, back-test data, native libraries."""
