// The service's public origin: the scheme and host of the build setting PUBLIC_ROOT. The build
// writes this module from its --public-root option; this file holds the demo service's value.
export const PUBLIC_ORIGIN = "https://qiv.test";
