/// Written into the application library, where the test looks for it.
pub const WHERE_FROM: &str = "hidden-dep 0.3.1: found in the crate's own vendor folder";
