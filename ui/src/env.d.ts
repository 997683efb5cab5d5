declare const __BV_SITE_URL__: string
